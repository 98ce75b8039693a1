// Message categories: the words that name what a packet is, and their codes.
//
// The table is the vocabulary of the wire protocol; the library and the
// daemon share it. Conversion is exact and case-sensitive. Code 0 ("NONE") is
// a placeholder and never a valid category.
#pragma once

#include <optional>
#include <string_view>

namespace zelm::wire {

enum Category : int {
    kNone = 0,
    kStatusQuery = 1, // STATUS?
    kStatus = 2,
    kKill = 3,
    kAccept = 4,
    kReject = 5,
    kIntr = 6,
    kCmd = 7,
    kDone = 8,
    kBegin = 9,
    kEnd = 10,
    kData = 11,
    kError = 12,
    kSrvrErr = 13,
    kAck = 14,
    kInvoke = 15,
    kInvokeR = 16,
    kInvokeRE = 17,
    kInvokeRN = 18,
    kNak = 19,
    kQueryQuery = 20, // QUERY?
    kQuery = 21,
    kEnable = 22,
    kDisable = 23,
    kNotify = 24,
    kAsyncEnable = 25,
    kAsyncDisable = 26,
    kPing = 27,
    kStderr = 28,
    kFAck = 29,
    kFNak = 30,
    kFOpen = 31,
    kFClose = 32,
    kFRead = 33,
    kFWrite = 34,
    kFRewind = 35,
    kFUnlink = 36,
    kQueryPQuery = 37, // QUERYP?
    kQueryP = 38,
    kAttach = 39,
    kDetach = 40,
    kAAck = 41,
    kANak = 42,
    kDAck = 43,
    kDNak = 44,
    kEAck = 45,
    kENak = 46,
    kEDone = 47,
    kEError = 48,
    kBroadcast = 49,
    kFStat = 50,
    kCmdAckSent = 51,
    kBeginAckSent = 52,
    kEndAckSent = 53,
    kInvokeEx = 54,
    kFEof = 55,
    kFSeek = 56,
    kFTell = 57,
};

inline constexpr int kFirstCategory = 1;
inline constexpr int kLastCategory = 57;
// Room for the longest word ("BEGIN_ACKSENT") and its NUL.
inline constexpr int kCategoryWordSize = 14;

// The word of a valid code (1..57), or an empty view.
std::string_view category_word(int code);

// The code of a word, or nothing for an unknown word and for "NONE".
std::optional<int> category_code(std::string_view word);

} // namespace zelm::wire
