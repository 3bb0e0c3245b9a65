#pragma once

// The primitives the AES tests encrypt their archives with, from the crypto
// library of the platform (byte strings in and out).

#include <cstddef>
#include <string>

// One 16-byte block under AES with a 16, 24 or 32-byte key.
std::string AesEncryptBlock(const std::string& key, const std::string& block);
std::string Pbkdf2HmacSha1(const std::string& password, const std::string& salt, int rounds, std::size_t size);
std::string HmacSha1(const std::string& key, const std::string& data);
