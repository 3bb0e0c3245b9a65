// publish-package: the proctor machine's one command for a new version of
// the exam client.

#include <cstdio>
#include <string>
#include <string_view>

#include "Publisher.h"

namespace {

constexpr const char* HelpText =
    "Usage: publish-package [OPTION]... SOURCE FOLDER\n"
    "Publish SOURCE, a folder tree or a ZIP file, as the update package in FOLDER,\n"
    "the folder that the proctor machine's web server serves, and point\n"
    "FOLDER/upgrade.ini at it. The package is checked with the same engine the\n"
    "workstations unpack it with; upgrade.ini is replaced last, in one step, so a\n"
    "workstation that updates meanwhile gets the old version or the new one.\n"
    "\n"
    "Options:\n"
    "  --exe FILE      the client program inside the package, started after the\n"
    "                  update (default: the current upgrade.ini's)\n"
    "  --name NAME     the installation folder on the workstations (default: the\n"
    "                  current upgrade.ini's, else the name of SOURCE)\n"
    "  --dir DIR       the package cache folder on the workstations (default: the\n"
    "                  current upgrade.ini's, else packages)\n"
    "  --zip FILE      the package's file name in FOLDER (default: NAME-XXXXXXXX.zip,\n"
    "                  XXXXXXXX the start of its MD5)\n"
    "  --key KEYFILE   sign upgrade.ini with the secret key of sign-package keygen\n"
    "  --unsigned      publish without a signature over a signed upgrade.ini\n"
    "  --torrent       also publish a torrent of the package\n"
    "  -h, --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "Examples:\n"
    "  publish-package --exe ExamClient ExamClient/ /var/www/exam\n"
    "  publish-package --key /root/package-signing.key ExamClient-2.zip /var/www/exam\n"
    "\n"
    "Exit status:\n"
    "  0 published; 1 nothing published (the message says why; FOLDER is as it\n"
    "  was); 2 wrong usage.\n";

// Returns the exit status so that main can report and leave in one statement; 2 keeps a wrong
// command line apart from a failed publication, which gives 1.
int Usage(const std::string& why) {
    std::fprintf(stderr, "publish-package: %s\nTry 'publish-package --help'.\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TPublishOptions opts;
    // Positional arguments fill these slots in order, the first SOURCE and the second FOLDER,
    // wherever options stand between them.
    std::string* values[2] = {&opts.Source, &opts.Folder};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Finds the field of an option that takes a value; null means that the argument is a
        // switch, a positional argument or an error. A repeated option overwrites its earlier
        // value, and an empty value acts as if the option were not given, because Publish tests
        // for empty strings.
        std::string* value = a == "--exe"    ? &opts.Exe
                             : a == "--name" ? &opts.Name
                             : a == "--dir"  ? &opts.Dir
                             : a == "--zip"  ? &opts.Zip
                             : a == "--key"  ? &opts.KeyFile
                                             : nullptr;
        if (value) {
            // The next argument is taken as it is, even when it starts with a dash: --name
            // --torrent sets the name to "--torrent" and asks for no torrent.
            if (i + 1 >= argc) return Usage("option " + std::string(a) + " needs a value");
            *value = argv[++i];
        } else if (a == "--unsigned") {
            opts.Unsigned = true;
        } else if (a == "--torrent") {
            opts.Torrent = true;
        } else if (a == "--help" || a == "-h") {
            // Answers at once, so the arguments after it are not looked at; a wrong argument
            // before it has already ended the run.
            std::fputs(HelpText, stdout);
            return 0;
        } else if (a == "--version") {
            // UNZ_VERSION must expand to a string literal, since it is joined to the text at
            // compile time.
            std::puts("publish-package (AutoUpdate) " UNZ_VERSION);
            return 0;
        } else if (a.starts_with("-") && a != "-") {
            // A lone "-" does not come here; it counts as a positional argument.
            return Usage("unknown option " + std::string(a));
        } else if (positional < 2) {
            *values[positional++] = a;
        } else {
            return Usage("unexpected argument " + std::string(a));
        }
    }
    if (positional < 2) return Usage("give the SOURCE and the served FOLDER");
    // Checked after the loop because the two options may come in either order.
    if (!opts.KeyFile.empty() && opts.Unsigned) return Usage("--key and --unsigned exclude each other");

    TPublisher publisher;
    std::string err;
    if (!publisher.Publish(opts, err)) {
        std::fprintf(stderr, "publish-package: %s\n", err.c_str());
        return 1;
    }
    // The result fields are valid here because Publish returned true. A signed run prints, for
    // example, "published Exam-01234567.zip (12 files, md5 ...), signed, in
    // /var/www/exam/upgrade.ini".
    std::printf("published %s (%d files, md5 %s)%s in %s/upgrade.ini\n", publisher.FPackageName.c_str(),
                publisher.FFiles, publisher.FMd5.c_str(), opts.KeyFile.empty() ? "" : ", signed,",
                opts.Folder.c_str());
    return 0;
}
