#include "Snapshot.h"

#include <array>
#include <cstdio>

#include "FormMain.h"
#include "SetServer.h"
#include "Wide.h"

COLORREF TImage::Color(int x, int y) const {
    const std::uint32_t p = At(x, y);
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

namespace {

// Children bottom to top, each with its own children. Each is printed into
// a DC of its own with its origin at its corner: the standard controls clip
// themselves to their client rectangle as if the DC were theirs.
void PrintChildren(HWND parent, HDC dc) {
    for (HWND child = GetWindow(GetWindow(parent, GW_CHILD), GW_HWNDLAST); child;
         child = GetWindow(child, GW_HWNDPREV)) {
        // Its own flag: a window not yet on the screen is pictured as it will be.
        if (!(GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE))
            continue;
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
        const int w = r.right - r.left, h = r.bottom - r.top;
        HDC own = CreateCompatibleDC(dc);
        HBITMAP bitmap = CreateCompatibleBitmap(dc, w, h);
        HGDIOBJ old = SelectObject(own, bitmap);
        BitBlt(own, 0, 0, w, h, dc, r.left, r.top, SRCCOPY);  // what shows through
        SendMessageW(child, WM_PRINT, reinterpret_cast<WPARAM>(own), PRF_NONCLIENT | PRF_CLIENT | PRF_ERASEBKGND);
        PrintChildren(child, own);
        BitBlt(dc, r.left, r.top, w, h, own, 0, 0, SRCCOPY);
        SelectObject(own, old);
        DeleteObject(bitmap);
        DeleteDC(own);
    }
}

}  // namespace

TImage TakePicture(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    TImage image;
    image.Width = r.right - r.left;
    image.Height = r.bottom - r.top;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = image.Width;
    bi.bmiHeader.biHeight = -image.Height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    PrintChildren(window, dc);
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    image.Pixels.assign(px, px + std::size_t(image.Width) * std::size_t(image.Height));
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);

    HRGN shape = CreateRectRgn(0, 0, 0, 0);
    const bool shaped = GetWindowRgn(window, shape) != ERROR;
    for (int y = 0; y < image.Height; ++y)
        for (int x = 0; x < image.Width; ++x) {
            std::uint32_t& p = image.Pixels[std::size_t(y) * std::size_t(image.Width) + std::size_t(x)];
            p = (!shaped || PtInRegion(shape, x, y)) ? (p | 0xFF000000u) : 0;
        }
    DeleteObject(shape);
    return image;
}

namespace {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        out.push_back(std::uint8_t(v >> shift));
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

bool SavePng(const TImage& image, const std::wstring& fileName) {
    // Stored (uncompressed) deflate blocks: the pictures are small, and the
    // program needs no zlib for them.
    std::vector<std::uint8_t> raw;
    raw.reserve(std::size_t(image.Height) * (std::size_t(image.Width) * 4 + 1));
    for (int y = 0; y < image.Height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < image.Width; ++x) {
            const std::uint32_t p = image.At(x, y);
            raw.insert(raw.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), std::uint8_t(p >> 24)});
        }
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    for (std::size_t off = 0; off < raw.size() || off == 0;) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
        z.push_back(off + n == raw.size() ? 1 : 0);
        z.insert(z.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n), std::uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + std::ptrdiff_t(off), raw.begin() + std::ptrdiff_t(off + n));
        off += n;
        if (n == 0)
            break;
    }
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, (b << 16) | a);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    Put32(header, std::uint32_t(image.Width));
    Put32(header, std::uint32_t(image.Height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    FILE* f = _wfopen(fileName.c_str(), L"wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    return std::fclose(f) == 0 && ok;
}

TPhaseCamera::TPhaseCamera(std::wstring folder) : FFolder(std::move(folder)) {
    CreateDirectoryW(FFolder.c_str(), nullptr);
}

void TPhaseCamera::Watch(TFormMain& form) {
    form.OnShown = [this, &form](const char* moment) { Save(form.Handle(), moment); };
}

void TPhaseCamera::Watch(TfrmSetServer& dialog) {
    dialog.OnShown = [this, &dialog] { Save(dialog.Handle(), "settings"); };
}

void TPhaseCamera::Save(HWND window, const char* moment) {
    ++FCount;
    const std::wstring number = (FCount < 10 ? L"0" : L"") + std::to_wstring(FCount);
    SavePng(TakePicture(window), FFolder + L"\\window-" + number + L"-" + W(moment) + L".png");
}
