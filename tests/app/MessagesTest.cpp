// The guide's table of what the window shows and the program's texts say the
// same: every Chinese run of a message is in the guide's section, and every
// Chinese run of that section is in a message. Runs are compared rather than
// whole texts because both put values (a path, a key, an exe) between them.

#include "Messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "IniFile.h"

namespace {

bool IsChinese(std::uint32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

// The maximal runs of Chinese characters and punctuation in UTF-8 text.
std::vector<std::string> ChineseRuns(std::string_view text) {
    std::vector<std::string> runs;
    std::string run;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = cp << 6 | (text[i + k] & 0x3F);
        if (IsChinese(cp)) {
            run.append(text.substr(i, n));
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            run.clear();
        }
        i += n;
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

std::string Guide() {
    std::string text;
    EXPECT_TRUE(ReadFileText(ADMIN_GUIDE_PATH, text) && !text.empty()) << ADMIN_GUIDE_PATH;
    return text;
}

std::string Section(const std::string& guide, std::string_view heading) {
    std::size_t start = guide.find(heading);
    EXPECT_NE(start, std::string::npos) << heading;
    if (start == std::string::npos) return {};
    std::size_t end = guide.find("\n## ", start + heading.size());
    return guide.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Messages, WindowTextsAndTheGuidesTableAgree) {
    const std::string section = Section(Guide(), "## What the window shows");
    std::set<std::string> inGuide, inProgram;
    for (std::string& run : ChineseRuns(section)) inGuide.insert(std::move(run));
    for (const char* message : WindowMessages) {
        SCOPED_TRACE(message);
        for (std::string& run : ChineseRuns(message)) {
            EXPECT_TRUE(inGuide.contains(run)) << "not in the guide: " << run;
            inProgram.insert(std::move(run));
        }
    }
    for (const std::string& run : inGuide) EXPECT_TRUE(inProgram.contains(run)) << "not in the program: " << run;
}

TEST(Messages, OtherTextsAreNamedInTheGuide) {
    std::set<std::string> inGuide;
    for (std::string& run : ChineseRuns(Guide())) inGuide.insert(std::move(run));
    for (const char* text : OtherTexts)
        for (const std::string& run : ChineseRuns(text)) EXPECT_TRUE(inGuide.contains(run)) << run;
}

}  // namespace
