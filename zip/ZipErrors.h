#pragma once

// The engine's errors. what() is the exact text shown to a user.

#include "Errors.h"

// Ids of the questions and notices handed to OnHandleMessage.
constexpr int MsgInsertDisk = 184;
constexpr int MsgOutOfMemory = 193;
constexpr int MsgFileExists = 196;
constexpr int MsgUnknownMethod = 197;

class EUnZipError : public Exception {
public:
    using Exception::Exception;
};

class EUserCanceled : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class EFatalUnzipError : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class EBiggerThanUncompressed : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class ECantWriteUCF : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class EIncompleteZip : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class ENotAZipFile : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class EBadZipFile : public EUnZipError {
public:
    using EUnZipError::EUnZipError;
};

class EZLibError : public Exception {
public:
    using Exception::Exception;
};

class EZCompressionError : public EZLibError {
public:
    // what() stays zlib's bare "error"; Detail() is its word on the data.
    explicit EZCompressionError(std::string detail = {}) : EZLibError("error"), FDetail(std::move(detail)) {}
    const std::string& Detail() const { return FDetail; }

private:
    std::string FDetail;
};

// Compressed data that a decoder other than zlib's rejects; the text names
// the method and the fault ("bzip2 data is truncated").
class EDataError : public EZLibError {
public:
    using EZLibError::EZLibError;
};
