// Category words, held once and indexed by code.
#include "wire/category.h"

#include <array>

namespace zelm::wire {
namespace {

// The index is the code, so entry 0 is "NONE" and the order must follow the Category enumeration
// exactly.
constexpr std::array<std::string_view, kLastCategory + 1> kWords = {
    "NONE",      "STATUS?",      "STATUS",        "KILL",        "ACCEPT",        "REJECT",
    "INTR",      "CMD",          "DONE",          "BEGIN",       "END",           "DATA",
    "ERROR",     "SRVR_ERR",     "ACK",           "INVOKE",      "INVOKER",       "INVOKERE",
    "INVOKERN",  "NAK",          "QUERY?",        "QUERY",       "ENABLE",        "DISABLE",
    "NOTIFY",    "ASYNC_ENABLE", "ASYNC_DISABLE", "PING",        "STDERR",        "FACK",
    "FNAK",      "FOPEN",        "FCLOSE",        "FREAD",       "FWRITE",        "FREWIND",
    "FUNLINK",   "QUERYP?",      "QUERYP",        "ATTACH",      "DETACH",        "AACK",
    "ANAK",      "DACK",         "DNAK",          "EACK",        "ENAK",          "EDONE",
    "EERROR",    "BROADCAST",    "FSTAT",         "CMD_ACKSENT", "BEGIN_ACKSENT", "END_ACKSENT",
    "INVOKE_EX", "FEOF",         "FSEEK",         "FTELL",
};

// Spot checks at the start, middle and end of the table. A dropped or misplaced word would shift
// every later entry off its code and fail these checks.
static_assert(kWords[kCmd] == "CMD" && kWords[kBroadcast] == "BROADCAST" &&
              kWords[kFTell] == "FTELL");

} // namespace

// Codes outside 1..57, 0 included, give an empty view. int_to_category treats that as a failure.
std::string_view category_word(int code) {
    if (code < kFirstCategory || code > kLastCategory) return {};
    return kWords[static_cast<size_t>(code)];
}

// The search starts at code 1, so "NONE" is never found. The comparison is byte-exact, so "cmd" is
// not found either.
std::optional<int> category_code(std::string_view word) {
    for (int code = kFirstCategory; code <= kLastCategory; ++code)
        if (kWords[static_cast<size_t>(code)] == word) return code;
    return std::nullopt;
}

} // namespace zelm::wire
