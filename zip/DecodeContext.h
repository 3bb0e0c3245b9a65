#pragma once

// What a method's decoder works with: the entry's description, its input
// (the bit reader) and its output, and scratch state kept for a whole run.
// A decoder is one function of the method table (Methods.cpp); it returns
// normally when it finished, even on corrupt data (the CRC and size checks
// then reject the entry), or throws what its data or the output calls for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EntryInput.h"
#include "EntryOutput.h"
#include "GeneralFlags.h"
#include "Inflate.h"

// What the decoder needs to know about one entry.
struct TEntryParams {
    std::uint16_t Method = 0;
    std::uint16_t GeneralFlags = 0;
    // Bytes of compressed data, not counting the 12-byte encryption header.
    std::int64_t CompressedSize = 0;
    std::int64_t UncompressedSize = 0;

    // WinZip AES: the key strength (1, 2, 3 for 128, 192, 256 bits), 0 for
    // none. Method is then the real method from the AES extra field, and
    // CompressedSize counts neither the salt, the verifier nor the
    // authentication code.
    std::uint8_t AesStrength = 0;
    // AE-2 records no CRC: the authentication code vouches for the data.
    bool AesWithoutCrc = false;

    bool Encrypted() const { return (GeneralFlags & FlagEncrypted) != 0; }
};

// Scratch space of the legacy decoders.
struct TWorkArea {
    // Unreducing: a 16 KiB window followed by 256 follower sets of 64 bytes;
    // exploding: a 32 KiB window.
    std::uint8_t Window[32768];
    // Unshrinking's LZW tables.
    std::int16_t CodeParent[8193];
    std::uint8_t CodeSuffix[8192];
    std::uint8_t DecodeStack[8192];
    // Lets a string at the stack's end be copied in whole words.
    std::uint8_t DecodeStackSlack[8];
};

// What a decoder keeps from one entry to the next (tables, a window): its own
// file derives it from this.
class TDecoderState {
public:
    virtual ~TDecoderState() = default;
};

// State decoders make on their first entry of a run and keep for the rest,
// so that entries do not each allocate it.
class TDecodeScratch {
public:
    TDecodeScratch();
    ~TDecodeScratch();
    TDecodeScratch(const TDecodeScratch&) = delete;
    TDecodeScratch& operator=(const TDecodeScratch&) = delete;

    TWorkArea& WorkArea();
    // An inflater of engine, reset for a new entry.
    TInflater& Inflater(TInflateEngine engine);
    // The state of method's decoder, made as a T on first use.
    template <class T>
    T& StateOf(std::uint16_t method) {
        for (auto& [m, state] : FStates)
            if (m == method) return static_cast<T&>(*state);
        FStates.emplace_back(method, std::make_unique<T>());
        return static_cast<T&>(*FStates.back().second);
    }

private:
    std::unique_ptr<TWorkArea> FWorkArea;
    std::unique_ptr<TInflater> FInflater;
    TInflateEngine FInflaterEngine = TInflateEngine::ieZlib;
    std::vector<std::pair<std::uint16_t, std::unique_ptr<TDecoderState>>> FStates;
};

// A message to the user; returns the button pressed (Platform::TMsgResult).
using TQueryUserFn = std::function<int(int messageId, const std::string& text,
                                       const std::string& caption, int buttons)>;

class TMemoryBudget;

struct TDecodeContext {
    const TEntryParams& Entry;
    TEntryInput& In;
    TEntryOutput& Out;
    TDecodeScratch& Scratch;
    // Who inflates deflated entries.
    TInflateEngine InflateEngine;
    // Table entries the exploding decoder may allocate for one tree.
    std::size_t ExplodeTableLimit;
    // How a decoder tells the user of a fault it survives.
    const TQueryUserFn& QueryUser;
    // Shared with the other decoders of the run; null: the decoder is alone.
    TMemoryBudget* Memory = nullptr;
    // The entry's sizes follow its data (read from a pipe): the decoder ends
    // where the method's own stream ends, the first one, and the sizes are
    // only bounds.
    bool OpenEnded = false;
    // Set by a decoder that ends on its own: bytes of the last block it took
    // that lie past its data (the input reads ahead in blocks).
    std::size_t Unused = 0;
};

// What a streaming library decoder sees of one step: the waiting input and
// the free output room, both advanced by what it used.
struct TStreamIo {
    const std::uint8_t* In;
    std::size_t InLeft;
    std::uint8_t* Out;
    std::size_t OutLeft;
    // The entry's data is used up: what is in In is the last of it.
    bool InputDone;
};

// Runs step over the entry's data until it reports the end of its stream,
// writing each full output block; a step that cannot move once the data is
// used up is a truncated stream ("<what> data is truncated").
void PumpStream(TDecodeContext& c, const char* what, const std::function<bool(TStreamIo&)>& step);
