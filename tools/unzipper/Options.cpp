#include "Options.h"

#include <cstring>

const char* UsageText() {
    return "usage: unzipper list ARCHIVE [--sort name|filename|dir|date|compressed|uncompressed|rate|none]\n"
           "                        [--recover] [--classic-parts] [--oem-codepage CP] [--tsv]\n"
           "       unzipper extract ARCHIVE [PATTERN...] [-d DIR] [-P PASSWORD] [-o | -n | --newer | --older]\n"
           "                        [-j] [--root PREFIX] [--no-attributes] [--no-links] [--recover]\n"
           "                        [--classic-parts] [--oem-codepage CP] [-q]\n"
           "       unzipper test ARCHIVE [-P PASSWORD] [PATTERN...]\n";
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    if (argc < 2) throw TUsageError("no verb given");
    o.Verb = argv[1];
    if (o.Verb != "list" && o.Verb != "extract" && o.Verb != "test")
        throw TUsageError("unknown verb '" + o.Verb + "'");
    bool list = o.Verb == "list";
    bool extract = o.Verb == "extract";
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw TUsageError("option " + a + " needs a value");
            return argv[++i];
        };
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            if (o.Archive.empty())
                o.Archive = a;
            else if (!list)
                o.Patterns.push_back(a);
            else
                throw TUsageError("unexpected argument '" + a + "'");
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--recover") {
            o.Recover = true;
        } else if (a == "--classic-parts") {
            o.ClassicParts = true;
        } else if (a == "--oem-codepage") {
            o.OemCodePage = value();
        } else if (list && a == "--sort") {
            o.Sort = value();
        } else if (list && a == "--tsv") {
            o.Tsv = true;
        } else if (!list && a == "-P") {
            o.HavePassword = true;
            o.Password = value();
        } else if (extract && a == "-d") {
            o.DestDir = value();
        } else if (extract && a == "-o") {
            o.Overwrite = TUZOverwriteMode::Always;
        } else if (extract && a == "-n") {
            o.Overwrite = TUZOverwriteMode::Never;
        } else if (extract && a == "--newer") {
            o.Overwrite = TUZOverwriteMode::ifNewer;
        } else if (extract && a == "--older") {
            o.Overwrite = TUZOverwriteMode::ifOlder;
        } else if (extract && a == "-j") {
            o.JunkPaths = true;
        } else if (extract && a == "--root") {
            o.Root = value();
        } else if (extract && a == "--no-attributes") {
            o.NoAttributes = true;
        } else if (extract && a == "--no-links") {
            o.NoLinks = true;
        } else if (!list && a == "-q") {
            o.Quiet = true;
        } else {
            throw TUsageError("unknown option '" + a + "' for " + o.Verb);
        }
    }
    if (o.Archive.empty()) throw TUsageError("no archive given");
    return o;
}

void ConfigureArchive(TUnZipper& zip, const TOptions& opts) {
    // A name ending in "?" would open a file dialog: not from a shell.
    zip.SetZipName(opts.Archive);
    zip.SetIncompleteZipMode(opts.Recover ? TIncompleteZipMode::izAssumeBad
                                          : TIncompleteZipMode::izAssumeMulti);
    zip.SetBlockMode(opts.ClassicParts ? TBlockMode::bmClassic : TBlockMode::bmStandard);
    zip.SetOEMCodePage(opts.OemCodePage);
    zip.SetDoProcessMessages(false);
}

std::string Printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}
