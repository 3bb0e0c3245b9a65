#pragma once

// Pictures of the windows as they appear, painted into a memory DC (asking
// the screen for them gives black pictures under Wine and misses hidden
// windows); outside the window's region the picture is transparent.

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

class TFormMain;
class TfrmSetServer;

struct TImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint32_t> Pixels;  // 0xAARRGGBB, rows top down
    std::uint32_t At(int x, int y) const { return Pixels[std::size_t(y) * std::size_t(Width) + std::size_t(x)]; }
    COLORREF Color(int x, int y) const;
    bool Opaque(int x, int y) const { return (At(x, y) >> 24) != 0; }
};

TImage TakePicture(HWND window);
// PNG, 8-bit RGBA; false when the file cannot be written.
bool SavePng(const TImage& image, const std::wstring& fileName);

// Saves each window at each moment of a run as window-NN-<moment>.png in a
// folder (the demo build sets it from AUTOUPDATE_SCREENSHOTS).
class TPhaseCamera {
public:
    explicit TPhaseCamera(std::wstring folder);
    void Watch(TFormMain& form);
    void Watch(TfrmSetServer& dialog);
    void Save(HWND window, const char* moment);

private:
    std::wstring FFolder;
    int FCount = 0;
};
