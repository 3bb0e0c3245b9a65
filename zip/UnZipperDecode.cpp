// Decoding an entry into its output, checking it, and the verdict on an
// entry that did not verify.

#include <optional>

#include "Crc32.h"
#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "UnZipper.h"
#include "WinZipAes.h"
#include "WriteBehind.h"

namespace {

// Bytes of an encrypted entry's data that belong to its cipher.
std::int64_t CipherBytes(const TZipHeaderInfo& h) {
    if (!h.Encrypted()) return 0;
    return h.FAes ? TWinZipAes::Overhead(h.FAes->Strength) : EncryptionHeaderSize;
}

}  // namespace

std::optional<TSkipReason> TUnZipper::CipherProblem(const TZipHeaderInfo& h) {
    // PKWARE's strong encryption (flag bit 6) and a method 99 without its AES
    // block are ciphers we do not have; so is an AES key beyond 256 bits.
    if (h.FAes ? !TWinZipAes::ValidStrength(h.FAes->Strength)
               : (h.FGeneralFlags & FlagStrongEncryption) || h.FCompressionMethod == ZipMethod::Aes)
        return TSkipReason::srUnsupportedEncryption;
    if (h.FAes && h.CompressedSize() < CipherBytes(h)) return TSkipReason::srAuthenticationFailed;
    return std::nullopt;
}

TLocalHeaderRec TUnZipper::SkipLocalHeader(TStream& in, const TZipHeaderInfo& h, std::string* disagreement) {
    in.Seek(h.LocalHeaderOffset(), 0);
    std::uint8_t raw[TLocalHeaderRec::Size];
    if (!in.ReadExact(raw, sizeof raw)) throw EFatalUnzipError("Premature end of file reached");
    const TLocalHeaderRec local = TLocalHeaderRec::Parse(raw);
    const std::int64_t rest = std::int64_t(local.FileNameLength) + local.ExtraFieldLength;
    if (!disagreement) {
        in.Seek(rest, 1);
        return local;
    }
    // Every entry of a run passes here: one buffer serves them all.
    static thread_local std::vector<std::uint8_t> bytes;
    bytes.assign(std::size_t(rest), 0);  // a short read leaves zeros
    if (rest != 0 && !in.ReadExact(bytes.data(), rest)) throw EFatalUnzipError("Premature end of file reached");
    *disagreement = LocalDisagreement(local, bytes, h);
    return local;
}

std::string TUnZipper::LocalDisagreement(const TLocalHeaderRec& local, const std::vector<std::uint8_t>& nameAndExtra,
                                         const TZipHeaderInfo& h) {
    // Central directory encryption masks the local fields.
    if (local.GeneralFlags & FlagMaskedLocalHeader) return {};
    const std::uint8_t* extra = nameAndExtra.data() + local.FileNameLength;
    const std::size_t extraSize = local.ExtraFieldLength;
    // With a data descriptor the local fields may be zero (the values
    // follow the data); AE-2 stores no CRC at all.
    const bool later = (local.GeneralFlags & FlagDataDescriptor) || h.FAes;
    std::vector<std::string> fields;
    if (h.FRawNameCrc && Crc32Of(nameAndExtra.data(), local.FileNameLength) != *h.FRawNameCrc)
        fields.emplace_back("name");
    if (local.Crc32 != h.FCRC32 && !(later && local.Crc32 == 0)) fields.emplace_back("CRC");
    // All ones: the value is in the local Zip64 block, whose values come
    // in the order of the all-ones fields.
    std::optional<std::uint64_t> wide[2];
    const std::uint32_t narrow[2] = {local.UncompressedSize, local.CompressedSize};
    for (std::size_t off = 0; extraSize - off >= 4;) {
        const std::uint16_t id = GetU16(extra + off);
        const std::size_t size = GetU16(extra + off + 2);
        off += 4;
        if (size > extraSize - off) break;
        if (id == Zip64ExtraId) {
            std::size_t at = off;
            for (int i = 0; i < 2; ++i)
                if (narrow[i] == 0xFFFFFFFF && off + size - at >= 8) {
                    wide[i] = GetU64(extra + at);
                    at += 8;
                }
        }
        off += size;
    }
    const std::int64_t central[2] = {h.UncompressedSize(), h.CompressedSize()};
    const char* const names[2] = {"uncompressed size", "compressed size"};
    for (int i = 0; i < 2; ++i) {
        if (narrow[i] == 0xFFFFFFFF && !wide[i]) continue;
        const std::uint64_t value = narrow[i] == 0xFFFFFFFF ? *wide[i] : narrow[i];
        if (value != std::uint64_t(central[i]) && !(later && value == 0)) fields.emplace_back(names[i]);
    }
    std::string text;
    for (const std::string& f : fields) text += (text.empty() ? "" : ", ") + f;
    return text;
}

TEntryParams TUnZipper::DecodeParams(const TZipHeaderInfo& h) {
    TEntryParams params;
    params.Method = h.FCompressionMethod;
    params.GeneralFlags = h.FGeneralFlags;
    params.CompressedSize = h.CompressedSize() - CipherBytes(h);
    params.UncompressedSize = h.UncompressedSize();
    if (h.Encrypted() && h.FAes) {
        params.Method = h.FAes->Method;
        params.AesStrength = h.FAes->Strength;
        params.AesWithoutCrc = h.FAes->VendorVersion == 2;
    }
    return params;
}

bool TUnZipper::DecodeChecked(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TStream* out,
                              std::string& failure) {
    try {
        decoder.DecodeEntry(params, in, out);
        return true;
    } catch (const EBiggerThanUncompressed&) {
        failure = "size mismatch";
    } catch (const EZCompressionError& e) {
        // This entry's data is bad; the next one's may be fine. (From an
        // entry under the traditional cipher it means a wrong password that
        // passed the one-byte check.)
        failure = e.Detail().empty() ? std::string(e.what()) : e.Detail();
    } catch (const EZLibError& e) {
        failure = e.what();
    }
    return false;
}

bool TUnZipper::DecodeToFile(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TLFNFileStream* out,
                             bool behind, const std::string& fname, std::string& failure) {
    // A large entry in a run of several threads stores and sums each block
    // while the next one decodes. (Testing sums on the decoding thread: the
    // block is in its cache, and ISA-L's CRC costs less than a hand-over.)
    std::unique_ptr<TWriteBehind> writer;
    if (out && behind && params.UncompressedSize >= WriteBehindFrom) writer = std::make_unique<TWriteBehind>(*out);
    try {
        bool decoded = DecodeChecked(decoder, params, in, writer ? static_cast<TStream*>(writer.get()) : out, failure);
        if (writer && !writer->Finish()) throw ECantWriteUCF("Cannot write uncompressed file");
        writer.reset();
        // A write that fails only when the buffer drains is still a failure.
        if (out && !out->Flush()) throw ECantWriteUCF("Cannot write uncompressed file");
        return decoded;
    } catch (const ECantWriteUCF&) {
        writer.reset();  // its writes are over before their error is read
        std::string why = out ? out->WriteError() : std::string();
        // A full disk fails every entry after this one too.
        throw ECantWriteUCF("Cannot write \"" + fname + "\"" + (why.empty() ? std::string() : ": " + why));
    }
}

bool TUnZipper::DecodeInto(const TZipHeaderInfo& h, TEntryDecoder& decoder, TStream* out, std::string& failure) {
    return DecodeChecked(decoder, DecodeParams(h), ArchiveInput(), out, failure);
}

bool TUnZipper::DecodeOutput(const TZipHeaderInfo& h, TEntryDecoder& decoder, std::unique_ptr<TOutputFile>& out,
                             const std::string& fname, std::string& failure) {
    try {
        return DecodeToFile(decoder, DecodeParams(h), ArchiveInput(), out ? &out->Stream() : nullptr, FWriteBehind,
                            fname, failure);
    } catch (...) {
        // Unplaced, the output leaves nothing behind.
        out.reset();
        throw;
    }
}

void TUnZipper::StampOutput(TLFNFileStream& out, const TZipHeaderInfo& h, bool retainAttributes,
                            bool startWriteback) {
    // Through the open file: everything was written and flushed.
    if (h.FUnixTime)
        Platform::SetFileUnixTime(out.FileHandle(), *h.FUnixTime);
    else
        Platform::SetFileDosDateTime(out.FileHandle(), ClampDosDateTime(h.FDosDateTime));
    // Every output is a file the run has just made.
    if (retainAttributes) Platform::ApplyZipAttributesToNewFile(out.FileHandle(), h.FExternalAttributes, h.HostOS());
    if (startWriteback) out.File().StartWriteback();
}

std::optional<TSkipReason> TUnZipper::CheckPassword(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                                    TEntryDecoder& decoder) {
    const std::uint8_t expected = EncryptionCheckByte(h.FGeneralFlags, h.FCRC32, h.FDosDateTime);
    for (;;) {
        TStream& in = ArchiveInput();
        std::int64_t at = in.Position();
        if (h.FAes ? decoder.CheckAesHeader(in, FPassword, h.FAes->Strength) == 1
                   : decoder.CheckEncryptionHeader(in, FPassword) == expected)
            return std::nullopt;
        // The salt's length follows the strength byte: a changed byte makes
        // the right password look wrong. Two more key derivations, on failure only.
        if (h.FAes && !FPassword.empty()) {
            for (int strength = 1; strength <= 3; ++strength) {
                if (strength == h.FAes->Strength) continue;
                in.Seek(at, 0);
                if (decoder.CheckAesHeader(in, FPassword, strength) == 1) return TSkipReason::srWrongAesStrength;
            }
            in.Seek(at, 0);
        }
        if (!OnBadPassword) return TSkipReason::srBadPassword;
        std::string newPassword = FPassword;
        OnBadPassword(*this, fileIndex, newPassword);
        if (newPassword == FPassword) return TSkipReason::srBadPassword;
        FPassword = newPassword;
        in.Seek(at, 0);
    }
}

void TUnZipper::ReportFailedEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                  TEntryDecoder& decoder, const std::string& fname,
                                  const std::string& failure) {
    bool retry = false;
    if (h.Encrypted() && h.FAes && decoder.AuthenticationFailed()) {
        // The verifier passed: a wrong password gets this far once in 65,536.
        if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srAuthenticationFailed, h.StoredName(), fileIndex, retry);
        return;
    }
    if (h.Encrypted() && !h.FAes) {
        // Wrong bytes from an entry under the traditional cipher mean a wrong
        // password.
        if (OnBadPassword) {
            std::string newPassword = FPassword;
            OnBadPassword(*this, fileIndex, newPassword);
            if (newPassword != FPassword) {
                FPassword = newPassword;
                decoder.RetryEntry = true;
            }
        }
        if (!decoder.RetryEntry && OnSkippingFile)
            OnSkippingFile(*this, TSkipReason::srBadPassword, h.StoredName(), fileIndex, retry);
        return;
    }
    // Damaged data (under AES too: the right key and still wrong bytes).
    ReportDamagedEntry(fileIndex, h, fname, failure, decoder.Crc(), decoder.MethodKnown());
}

void TUnZipper::ReportDamagedEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                   const std::string& fname, const std::string& failure,
                                   std::uint32_t crc, bool methodKnown) {
    // The CRC speaks first; with a right CRC the size was wrong.
    std::string reason = failure;
    if (reason.empty() && methodKnown && crc == h.FCRC32) reason = "size mismatch";
    if (!reason.empty() && OnEntryFailed) {
        OnEntryFailed(*this, fileIndex, fname, reason);
        return;
    }
    if (OnBadCRC) OnBadCRC(*this, crc, h.FCRC32, fileIndex);
}
