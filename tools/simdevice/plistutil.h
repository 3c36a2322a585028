// Small owning wrapper and accessors over libplist.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>

struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// XML or binary; null when the bytes are neither or the top is not a dict.
Plist ParseDict(const char* data, size_t size);
std::string ToXml(plist_t p);
std::string ToBinary(plist_t p);

// Reads a value of the given type from a dict; false when absent or of
// another type.
bool DictString(plist_t dict, const char* key, std::string& out);
bool DictUint(plist_t dict, const char* key, uint64_t& out);
bool DictData(plist_t dict, const char* key, std::string& out);

void SetString(plist_t dict, const char* key, const std::string& value);
void SetUint(plist_t dict, const char* key, uint64_t value);
void SetBool(plist_t dict, const char* key, bool value);
void SetData(plist_t dict, const char* key, const std::string& value);

// Random UUID in upper case, e.g. for host and session ids.
std::string NewUuid();
