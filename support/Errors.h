#pragma once

#include <stdexcept>
#include <string>

// One error tree for the whole code base: what() is always the exact text a
// user may see. The engine adds EUnZipError and its children under Exception.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// An operating-system call failed where the caller has no text of its own.
class EOSError : public Exception {
public:
    using Exception::Exception;
};

class EListError : public Exception {
public:
    using Exception::Exception;
};
