// Category words and codes for the application.
#include <cstring>

#include "core/library_lock.h"
#include "core/state.h"
#include "wire/category.h"

extern "C" {

// Holds the library lock for the lookup. A null word is looked up as empty, and an unknown one
// fails with ZELM_E_CATEGORY, leaving *code as it was.
ZELM_API int zelm_util_category_to_int(const char* word, int* code) {
    zelm::core::LibraryScope library;
    auto found = zelm::wire::category_code(word ? word : "");
    if (!found) return zelm::core::fail(ZELM_E_CATEGORY);
    *code = *found;
    return 1;
}

// Copies the word and its NUL, so `word` must have room for the longest category word. An empty
// result marks an unknown code.
ZELM_API int zelm_util_int_to_category(int code, char* word) {
    zelm::core::LibraryScope library;
    std::string_view w = zelm::wire::category_word(code);
    if (w.empty()) return zelm::core::fail(ZELM_E_CATEGORY);
    std::memcpy(word, w.data(), w.size());
    word[w.size()] = '\0';
    return 1;
}

} // extern "C"
