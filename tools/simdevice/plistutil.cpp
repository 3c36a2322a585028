#include "plistutil.h"

#include <cstdlib>
#include <random>

Plist ParseDict(const char* data, size_t size) {
    if (size == 0 || size > UINT32_MAX) return nullptr;
    plist_t p = nullptr;
    if (plist_is_binary(data, static_cast<uint32_t>(size)))
        plist_from_bin(data, static_cast<uint32_t>(size), &p);
    else
        plist_from_xml(data, static_cast<uint32_t>(size), &p);
    Plist out(p);
    if (!p || plist_get_node_type(p) != PLIST_DICT) return nullptr;
    return out;
}

std::string ToXml(plist_t p) {
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(p, &xml, &len);
    std::string out(xml ? xml : "", xml ? len : 0);
    if (xml) plist_to_xml_free(xml);
    return out;
}

std::string ToBinary(plist_t p) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(p, &bin, &len);
    std::string out(bin ? bin : "", bin ? len : 0);
    if (bin) plist_to_bin_free(bin);
    return out;
}

bool DictString(plist_t dict, const char* key, std::string& out) {
    plist_t n = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!n || plist_get_node_type(n) != PLIST_STRING) return false;
    char* s = nullptr;
    plist_get_string_val(n, &s);
    out = s ? s : "";
    std::free(s);
    return true;
}

bool DictUint(plist_t dict, const char* key, uint64_t& out) {
    plist_t n = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!n || plist_get_node_type(n) != PLIST_UINT) return false;
    plist_get_uint_val(n, &out);
    return true;
}

bool DictData(plist_t dict, const char* key, std::string& out) {
    plist_t n = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!n || plist_get_node_type(n) != PLIST_DATA) return false;
    char* d = nullptr;
    uint64_t len = 0;
    plist_get_data_val(n, &d, &len);
    out.assign(d ? d : "", d ? len : 0);
    std::free(d);
    return true;
}

void SetString(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void SetUint(plist_t dict, const char* key, uint64_t value) {
    plist_dict_set_item(dict, key, plist_new_uint(value));
}

void SetBool(plist_t dict, const char* key, bool value) {
    plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}

void SetData(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_data(value.data(), value.size()));
}

std::string NewUuid() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        int v = static_cast<int>(rng() & 15);
        if (i == 12) v = 4;                 // version 4
        if (i == 16) v = 8 | (v & 3);       // variant 10xx
        out += hex[v];
    }
    return out;
}
