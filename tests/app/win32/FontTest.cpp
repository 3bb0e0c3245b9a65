// GDI draws a character the chosen face lacks as an empty box, and never
// looks for another face: the windows' faces must have every glyph.

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "Check.h"
#include "FormMain.h"
#include "Gdi.h"
#include "SetServer.h"

namespace {

// Every Chinese text either window can show.
const wchar_t* const ShownTexts[] = {
    L"提醒", L"考试机更新程序", L"正在检查更新...", L"正在下载最新版本...", L"正在更新安装...",
    L"正在启动考试机...", L"获取服务器版本失败!", L"下载安装包失败!", L"安装数据解包失败！",
    L"当前账户无法写入程序文件夹，请联系管理员：", L"关闭", L"设置监考机", L"监考机IP地址：",
    L"监考机Socket端口：", L"监考机http端口：", L"不再提示", L"确定", L"取消", L"0123456789%",
};

// The character drawn alone, as a bitmap of its ink.
std::vector<bool> Ink(HFONT font, wchar_t c) {
    constexpr int size = 40;
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    HGDIOBJ oldFont = SelectObject(dc, font);
    RECT all{0, 0, size, size};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    TextOutW(dc, 4, 4, &c, 1);
    GdiFlush();
    std::vector<bool> ink(size * size);
    const auto* px = static_cast<const DWORD*>(bits);
    for (int i = 0; i < size * size; ++i)
        ink[std::size_t(i)] = (px[i] & 0xFF) < 128;
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return ink;
}

TEST(FacesAreInstalledAndHaveEveryGlyph) {
    for (TFace face : {TFace::fcYaHei, TFace::fcSong}) {
        const std::wstring& name = PickFace(face);
        SCOPE(check::Narrow(name));
        std::printf("  face for %s: %s\n", face == TFace::fcYaHei ? "YaHei" : "Song", check::Narrow(name).c_str());
        CHECK(FaceInstalled(name));
        CHECK(name != L"Tahoma");
        const TFont font(face, 16);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font.Handle());
        for (const wchar_t* text : ShownTexts) {
            const std::wstring s = text;
            std::vector<WORD> glyphs(s.size());
            GetGlyphIndicesW(dc, s.c_str(), int(s.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
            for (std::size_t i = 0; i < s.size(); ++i)
                if (glyphs[i] == 0xFFFF)
                    check::Fail(__FILE__, __LINE__, "no glyph for " + check::Narrow(s.substr(i, 1)) + " in " +
                                                        check::Narrow(s));
        }
        SelectObject(dc, old);
        DeleteDC(dc);
    }
}

// Boxes all look alike: each distinct character of the texts must draw a
// picture of its own, and some ink.
TEST(ChineseTextsAreDrawnAsGlyphsNotBoxes) {
    for (TFace face : {TFace::fcYaHei, TFace::fcSong}) {
        SCOPE(check::Narrow(PickFace(face)));
        const TFont font(face, 24, face == TFace::fcYaHei);
        std::set<wchar_t> chars;
        for (const wchar_t* text : ShownTexts)
            for (const wchar_t* c = text; *c; ++c)
                if (*c >= 0x4E00 && *c <= 0x9FFF)
                    chars.insert(*c);
        std::set<std::vector<bool>> pictures;
        for (wchar_t c : chars) {
            const std::vector<bool> ink = Ink(font.Handle(), c);
            CHECK(std::count(ink.begin(), ink.end(), true) > 10);
            pictures.insert(ink);
        }
        CHECK_EQ(pictures.size(), chars.size());
    }
    // The trap itself: a face that is not installed (as Microsoft YaHei UI
    // is not under Wine) is what draws the boxes; it must never be chosen.
    if (!FaceInstalled(L"Microsoft YaHei UI"))
        CHECK(PickFace(TFace::fcYaHei) != L"Microsoft YaHei UI");
}

}  // namespace
