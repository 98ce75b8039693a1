// Small utilities of the public interface: owned-string assignment, argv
// compression, sleeping, category words and codes.
#include "state/util.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "state/state.h"
#include "support/kbl.h"
#include "wire/category.h"

namespace zelm::state {

int assign_string(char** field, const char* src) {
    if (*field && src && std::strcmp(*field, src) == 0) return 1;
    std::free(*field);
    *field = nullptr;
    if (!src || !*src) return 1;
    size_t size = std::strlen(src) + 1;
    char* copy = static_cast<char*>(kbl_malloc(size));
    if (!copy) return zelm::state::fail(ZELM_E_MALLOC);
    std::memcpy(copy, src, size);
    *field = copy;
    return 1;
}

int string_length(const char* s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

int compress_args(char** argv, int index, int* argc, int count) {
    for (int i = index; i + count < *argc; ++i)
        argv[i] = argv[i + count];
    *argc -= count;
    // Keep argv NULL-terminated as main() received it.
    if (count > 0 && *argc >= 0) argv[*argc] = nullptr;
    return 1;
}

int sleep(int seconds, int milliseconds) {
    zelm::platform::sleep_ms(seconds * 1000L + milliseconds);
    return 1;
}

// Signals need no blocking around the queue here; also serves as a callback
// that does nothing.
void ignore_signal(int) {}

int category_to_int(const char* word, int* code) {
    auto found = zelm::wire::category_code(word ? word : "");
    if (!found) return zelm::state::fail(ZELM_E_CATEGORY);
    *code = *found;
    return 1;
}

int int_to_category(int code, char* word) {
    std::string_view w = zelm::wire::category_word(code);
    if (w.empty()) return zelm::state::fail(ZELM_E_CATEGORY);
    std::memcpy(word, w.data(), w.size());
    word[w.size()] = '\0';
    return 1;
}

} // namespace zelm::state
