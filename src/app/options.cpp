// The library's own "-dro_" options: matched exactly, taken out of argv
// together with their values, and recorded in ZelmArgs.
//
// An option whose values are missing ends parsing successfully and stays on
// the command line. Values are taken as they stand.
#include <cstdint>
#include <cstdlib>

#include "app/app.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

namespace zelm::app {
namespace {

// How many values follow each row's option.
constexpr int kValueCount[ZELM_ARG_COUNT] = {
    0, /* asciionly */ 0, /* debug */ 1,   /* disable */ 2,  /* enable */
    0, /* noheader */ 1,  /* outfile */ 1, /* parentid */ 1, /* parentname */
    1, /* display */ 1,   /* sockfd */ 0,  /* nochan */ 1,   /* sleep */
    0, /* stderr */ 1,                                       /* channels */
};

// Rows whose value is an owned copy of the option's value string.
bool keeps_value_string(int row) {
    switch (row) {
    case ZELM_ARG_OUTFILE:
    case ZELM_ARG_PARENTID:
    case ZELM_ARG_PARENTNAME:
    case ZELM_ARG_DISPLAY:
    case ZELM_ARG_SOCKFD:
    case ZELM_ARG_SLEEP:
    case ZELM_ARG_CHANNELS:
        return true;
    default:
        return false;
    }
}

int find_row(const char* arg) {
    for (int row = 0; row < ZELM_ARG_COUNT; ++row)
        if (kbl_strcmp(arg, ZelmArgs[row].name) == 0) return row;
    return -1;
}

bool store_value_string(int row, const char* value) {
    char* copy = nullptr;
    if (!zelm::state::assign_string(&copy, value) && value && *value) return false;
    // An option given twice keeps the later value; the earlier copy is freed.
    std::free(reinterpret_cast<void*>(static_cast<intptr_t>(ZelmArgs[row].value)));
    ZelmArgs[row].value = static_cast<int64_t>(reinterpret_cast<intptr_t>(copy));
    return true;
}

void apply_effect(int row, char** values) {
    switch (row) {
    case ZELM_ARG_DEBUG:
        ZelmChanType = CHAN_CONSOLE;
        break;
    case ZELM_ARG_DISABLE:
        zelm::app::disable_program(values[0]);
        break;
    case ZELM_ARG_ENABLE:
        zelm::app::enable_program(values[0], values[1]);
        break;
    case ZELM_ARG_PARENTID:
        ZelmChanType = CHAN_PIPE;
        break;
    case ZELM_ARG_SOCKFD:
        ZelmChanType = CHAN_SOCKET;
        state::lib().sock_fd = std::atoi(values[0]);
        break;
    case ZELM_ARG_NOCHAN:
        ZelmChanType = CHAN_NONE;
        break;
    case ZELM_ARG_SLEEP:
        ZelmSleepSecond = std::atoi(values[0]);
        break;
    case ZELM_ARG_CHANNELS:
        zelm::app::num_chan(std::atoi(values[0]));
        break;
    default:
        break;
    }
}

} // namespace

bool parse_options(int* argc, char** argv) {
    if (!argv || *argc < 2) return true;
    for (int i = 1; i < *argc;) {
        int row = find_row(argv[i]);
        if (row < 0) {
            ++i;
            continue;
        }
        int count = kValueCount[row];
        if (i + count >= *argc) return true; // values missing: stop, keep the option
        char** values = argv + i + 1;
        if (keeps_value_string(row)) {
            if (!store_value_string(row, values[0])) {
                ZelmErrorNo = ZELM_E_MALLOC;
                return false;
            }
        } else if (count == 0) {
            ZelmArgs[row].value = 1;
        }
        apply_effect(row, values);
        zelm::state::compress_args(argv, i, argc, count + 1);
    }
    return true;
}

} // namespace zelm::app
