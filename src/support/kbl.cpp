// Support layer over the standard library. See kbl.h.
#include "support/kbl.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace {

// The process-wide low-memory handler and its threshold. They are atomics because any thread may
// allocate while corvane_mem_recover_func swaps them.
std::atomic<CorvaneMemHandler> g_mem_handler{nullptr};
std::atomic<size_t> g_mem_threshold{0};

// Called only after malloc or realloc has returned null. The handler's return value is not looked
// at here, so the caller still receives the null block.
void tell_low_memory(size_t size) {
    if (CorvaneMemHandler handler = g_mem_handler.load()) handler(g_mem_threshold.load(), size);
}

// The environment named by astr_set_environment; keys are read as
// "<NAME>_<KEY>" from the process environment.
std::string g_astr_environment;

} // namespace

// A request for 0 bytes asks malloc for 1. A success is then always a non-null block, and null
// always means failure. The handler is told the size that was asked for, 0 included.
void* kbl_malloc(size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) tell_low_memory(size);
    return block;
}

// Uses the same rule as kbl_malloc: a size of 0 asks realloc for 1 byte. When realloc fails it
// leaves the old block in place, so the caller still owns it.
void* kbl_realloc(void* block, size_t size) {
    void* grown = std::realloc(block, size ? size : 1);
    if (!grown) tell_low_memory(size);
    return grown;
}

// Either pointer may be null. A null handler installs no handler, and a null threshold installs 0;
// nothing is handed back for that half. Example: a handler with a null threshold installs the
// handler, resets the threshold to 0, and returns the old handler in *handler.
void corvane_mem_recover_func(CorvaneMemHandler* handler, size_t* threshold) {
    CorvaneMemHandler previous_handler = g_mem_handler.exchange(handler ? *handler : nullptr);
    size_t previous_threshold = g_mem_threshold.exchange(threshold ? *threshold : 0);
    if (handler) *handler = previous_handler;
    if (threshold) *threshold = previous_threshold;
}

// The tag is ignored. Blocks come from kbl_malloc, so gmem_vl_free releases them with std::free.
void* gmem_vl_malloc(const char*, size_t size) {
    return kbl_malloc(size);
}
void gmem_vl_free(void* block) {
    std::free(block);
}

// Null sorts before any string: (null, "a") gives -1, ("a", null) gives 1, and (null, null) gives
// 0.
int kbl_strcmp(const char* a, const char* b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return std::strcmp(a, b);
}

int gparse_strlength(const char* s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

// n is the room in dst. The result is always NUL-terminated, cut to n - 1 characters, and a null
// src gives an empty string. Example: n 4 with "hello" leaves "hel".
char* gparse_strncpy(char* dst, const char* src, int n) {
    if (n <= 0) return dst;
    std::strncpy(dst, src ? src : "", static_cast<size_t>(n));
    dst[n - 1] = '\0';
    return dst;
}

// A null src or an n of 0 or less leaves dst as it was.
char* gparse_strncat(char* dst, const char* src, int n) {
    if (n > 0 && src) std::strncat(dst, src, static_cast<size_t>(n));
    return dst;
}

// A width of 0 or less falls back to 24 bytes of room. %g chooses fixed or exponent form, and
// snprintf cuts the text to width - 1 characters. Example: 3.14159 with precision 3 gives "3.14".
char* gparse_dbltoas(double value, int width, int precision, char* out) {
    std::snprintf(out, static_cast<size_t>(width > 0 ? width : 24), "%.*g", precision, value);
    return out;
}

char* gparse_flttoas(float value, int width, int precision, char* out) {
    return gparse_dbltoas(static_cast<double>(value), width, precision, out);
}

double gmath_quiet_nan() {
    return std::numeric_limits<double>::quiet_NaN();
}

const char* kbl_getenv(const char* name) {
    return name ? std::getenv(name) : nullptr;
}

void kbl_sleep(int seconds) {
    zelm::platform::sleep_ms(static_cast<long>(seconds) * 1000);
}

FILE* kbl_fopen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

int kbl_fclose(FILE* stream) {
    return stream ? std::fclose(stream) : 0;
}

// Gives 1 only when size is positive and the platform call succeeds, and 0 otherwise.
int gfile_getdefpath(char* buffer, int size) {
    return size > 0 && zelm::platform::current_directory(buffer, static_cast<size_t>(size));
}

int gfile_hasdrv(const char*, int* length) {
    if (length) *length = 0;
    return 0;
}

// Only a dot after the last slash counts, and not one that begins the component. "a/b.txt" gives 1
// with position 3, while "/a/.profile" and "dir.d/file" give 0.
int gfile_hasext(const char* path, int* position) {
    if (!path) return 0;
    std::string_view p(path);
    size_t base = p.find_last_of('/');
    base = base == std::string_view::npos ? 0 : base + 1;
    size_t dot = p.find_last_of('.');
    if (dot == std::string_view::npos || dot <= base) return 0; // none, or a dot file
    if (position) *position = static_cast<int>(dot);
    return 1;
}

// Follows chdir's convention: 0 on success, and -1 for a null path or a failure.
int gui_chdir(const char* path) {
    return path && zelm::platform::change_directory(path) ? 0 : -1;
}

int gui_env_init() {
    return 1;
}
int gui_env_deinit(int) {
    return 0;
}

// Gives 0 with the value copied and cut to size - 1 characters. Gives -1 when the variable is
// unset or size is not positive.
int gui_env_get_vl(const char* name, char* buffer, int size) {
    const char* value = kbl_getenv(name);
    if (!value || size <= 0) return -1;
    gparse_strncpy(buffer, value, size);
    return 0;
}

// "$NAME" and "${NAME}" are replaced by the variable's value.
int gui_env_expand_str(const char* text, char* buffer, int size) {
    // The whole expansion is built in a string first, so buffer is written only on success.
    // Failure (-1) comes from a null text, a size of 0 or less, an unclosed brace, or a result too
    // long for buffer.
    if (!text || size <= 0) return -1;
    std::string out;
    std::string_view t(text);
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '$') {
            out += t[i++];
            continue;
        }
        size_t start = i + 1, end;
        // An unbraced name runs over letters, digits and underscores. With HOME set to /h,
        // "$HOME.x" gives "/h.x" and "${HOME}/x" gives "/h/x".
        bool braced = start < t.size() && t[start] == '{';
        if (braced) {
            // The ++start steps over the brace, so the name excludes it. end stays on the '}', and
            // the cursor later steps past it.
            end = t.find('}', ++start);
            if (end == std::string_view::npos) return -1;
        } else {
            end = start;
            while (end < t.size() &&
                   (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_'))
                ++end;
        }
        std::string name(t.substr(start, end - start));
        // An unset variable expands to nothing.
        if (const char* v = kbl_getenv(name.c_str())) out += v;
        i = braced ? end + 1 : end;
    }
    // A result exactly size bytes long would leave no room for the NUL, hence >=.
    if (out.size() >= static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return 0;
}

// Always hands out handle 1, and gui_env_get ignores the handle: every read goes to the process
// environment.
int gui_env_open(const char*) {
    return 1;
}

int gui_env_get(int, const char* name, char* buffer, int size) {
    return gui_env_get_vl(name, buffer, size);
}

// Only checks that a name was given.
int astr_get_environment(const char* name) {
    return name ? 1 : 0;
}

int astr_set_environment(const char* name) {
    g_astr_environment = name ? name : "";
    return 1;
}

int astr_environment_string(const char* key, char* buffer, int size) {
    if (!key) return 0;
    // With the environment set to "APP", key "HOME" reads the variable APP_HOME; otherwise the key
    // itself is read. Gives 1 only when the variable exists and size is positive.
    std::string var = g_astr_environment.empty() ? key : g_astr_environment + "_" + key;
    return gui_env_get_vl(var.c_str(), buffer, size) == 0;
}

int astr_close_environment() {
    g_astr_environment.clear();
    return 1;
}

// The last parameter is unused. Items are split at commas, spaces or tabs, and the empty items
// left by repeated separators are skipped.
int is_debug_mode_active_for(const char* name, const char* area, int level, int) {
    const char* value = kbl_getenv(name);
    if (!value || !area) return 0;
    std::string_view list(value);
    while (!list.empty()) {
        size_t cut = list.find_first_of(", \t");
        std::string_view item = list.substr(0, cut);
        list = cut == std::string_view::npos ? std::string_view{} : list.substr(cut + 1);
        if (item.empty()) continue;
        int item_level = 1;
        if (size_t eq = item.find('='); eq != std::string_view::npos) {
            // atoi reads a non-numeric level as 0. Example: with "net=2,io", area "net" is active
            // for level 2 but not 3, and "io" only up to level 1.
            item_level = std::atoi(std::string(item.substr(eq + 1)).c_str());
            item = item.substr(0, eq);
        }
        // The first item that matches with enough level decides. So "net=1,net=3" is still active
        // for level 3, and "all" matches any area.
        if ((item == area || item == "all") && item_level >= level) return 1;
    }
    return 0;
}
