// The graphics data protocol's declarations: identification, mode, and per
// group the caption, sweep and auxiliary variables, the uname / mname /
// fname grammar and the group's end. Each is one DATA record of the stream
// that zelm_graphics_begin_data opened.
//
// Every command does nothing while the sticky error is set, then checks
// the state, then its arguments, and only a sent command changes the state,
// the counters or the column list. A keyword index outside its table is
// sent as that table's "UNKNOWN" word instead of being read past the end;
// a column of an unknown type takes only absent values (its rows fail with
// error 5). A command text of 5800 bytes or more is refused with error 1
// (ZELM_E_TOO_LONG) rather than cut.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "app/app.h"
#include "clients/graphics.h"
#include "state/state.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

constexpr const char* kModes[] = {"SWEEP", "TUNE", "OPT", "PERF", "SENS", "PROBE"};
constexpr const char* kTypes[] = {"TYPE_CHAR", "TYPE_INT", "TYPE_FLOAT", "TYPE_DOUBLE"};
constexpr const char* kForms[] = {"FORM_CHAR", "FORM_INT", "FORM_FLOAT", "FORM_EXPONENTIAL"};
constexpr const char* kMeasurements[] = {
    "MEAS_MACRO",   "MEAS_SPECTRUM",    "MEAS_SCALAR",    "MEAS_COMPLEX1OHM",
    "MEAS_COMPLEX", "MEAS_COMPLEXUSER", "MEAS_VSPECTRUM",
};

template <size_t N>
const char* keyword(const char* const (&table)[N], int index, const char* unknown) {
    return index >= 0 && static_cast<size_t>(index) < N ? table[index] : unknown;
}

const char* or_empty(const char* text) {
    return text ? text : "";
}

std::string quoted(const char* text) {
    return std::string("\"") + or_empty(text) + "\"";
}

// Nothing while an error is pending; then the state check.
bool may_run(int error_if_not, std::initializer_list<int> states) {
    if (ZelmGraphicsErrorNo != 0) return false;
    for (int s : states)
        if (graphics().state == s) return true;
    set_graphics_error(error_if_not);
    return false;
}

bool in_group() {
    return may_run(GE_NO_GROUP, {GS_IN_GROUP});
}

// Sends one command of the stream; false (error 1 unless `record` is
// false) when it does not go out.
bool send(const std::string& text, bool record = true) {
    if (text.size() >= static_cast<size_t>(kCommandSize)) {
        zelm::state::fail(ZELM_E_TOO_LONG);
        if (record) message_failed();
        return false;
    }
    if (!zelm::app::send_message(graphics().handle, ZELM_DATA, text.c_str(), 0)) {
        if (record) message_failed();
        return false;
    }
    return true;
}

bool append_column(int type) {
    try {
        graphics().column_types.push_back(type);
        return true;
    } catch (const std::bad_alloc&) {
        set_graphics_error(GE_MALLOC);
        return false;
    }
}

// Letters match without regard to case, as the family's bench ids do.
bool same_bench(std::string_view bench, std::string_view uname_bench) {
    if (bench.size() < uname_bench.size()) return false;
    for (size_t i = 0; i < uname_bench.size(); ++i)
        if ((static_cast<unsigned char>(bench[i]) & ~0x20u) !=
            (static_cast<unsigned char>(uname_bench[i]) & ~0x20u))
            return false;
    return true;
}

} // namespace

void graphics_identify(const char* benchId) {
    if (!may_run(GE_NO_BEGIN, {GS_BEGUN})) return;
    if (!benchId) return set_graphics_error(GE_BENCH_NULL);
    if (!send("GRAPHICS_IDENTIFY " + quoted(benchId))) return;
    graphics().bench_id = benchId;
    graphics().has_bench_id = true;
    graphics().state = GS_IDENTIFIED;
}

void graphics_mode(int mode) {
    if (!may_run(GE_NO_BEGIN, {GS_IDENTIFIED})) return;
    const char* word = keyword(kModes, mode, "UNKNOWN");
    if (!send(std::string("GRAPHICS_MODE ") + quoted(word))) return;
    graphics().state = GS_MODE_SET;
}

void graphics_mgbegin() {
    if (!may_run(GE_NO_BEGIN, {GS_MODE_SET})) return;
    if (!send("GRAPHICS_MGBEGIN")) return;
    GraphicsClient& g = graphics();
    g.state = GS_IN_GROUP;
    g.mnames_expected = 0;
    g.fnames_expected = 0;
}

void graphics_caption(const char* text) {
    if (!in_group()) return;
    send("GRAPHICS_CAPTION " + quoted(text));
}

void graphics_swpvar(const char* swpName, const char* text, int value1, int dataType, int dataForm,
                     int value2) {
    if (!in_group()) return;
    if (!swpName) return set_graphics_error(GE_SWPNAME_NULL);
    const char* type = keyword(kTypes, dataType, "TYPE_UNKNOWN");
    const char* form = keyword(kForms, dataForm, "FORM_UNKNOWN");
    if (!send("GRAPHICS_SWPVAR " + quoted(swpName) + " " + quoted(text) + " \"" +
              std::to_string(value1) + "\" " + quoted(type) + " " + quoted(form) + " " +
              std::to_string(value2)))
        return;
    append_column(dataType);
}

void graphics_swptol(const char* name, double a, double b) {
    if (!in_group()) return;
    if (!name || !*name) return;
    send("GRAPHICS_SWPTOL " + quoted(name) + " " + double_text(a) + " " + double_text(b), false);
}

void graphics_auxvar(const char* name1, const char* name2, double a, double b) {
    if (!in_group()) return;
    send("GRAPHICS_AUXVAR " + quoted(name1) + " " + quoted(name2) + " " + double_text(a) + " " +
         double_text(b));
}

void graphics_uname(const char* uname, const char* text2, const char* text3, int mnameCount) {
    if (!in_group()) return;
    GraphicsClient& g = graphics();
    if (g.mnames_expected > 0) return set_graphics_error(GE_MORE_MNAMES);
    g.mnames_expected = mnameCount;
    if (!uname) return set_graphics_error(GE_UNAME_NULL);
    const char* slash = std::strchr(uname, '\\');
    if (!slash) return set_graphics_error(GE_UNAME_FORMAT);
    if (!g.has_bench_id ||
        !same_bench(g.bench_id, std::string_view(uname, static_cast<size_t>(slash - uname))))
        return set_graphics_error(GE_UNAME_BENCH);
    send("GRAPHICS_UNAME " + quoted(uname) + " " + quoted(text2) + " " + quoted(text3) + " " +
         std::to_string(mnameCount));
}

void graphics_mname(const char* name, int meas, int fnameCount) {
    if (!in_group()) return;
    GraphicsClient& g = graphics();
    if (g.mnames_expected < 0) return set_graphics_error(GE_TOO_MANY_MNAMES);
    if (g.fnames_expected > 0) return set_graphics_error(GE_MORE_FNAMES);
    const char* kind = keyword(kMeasurements, meas, "MEAS_UNKNOWN");
    if (!send("GRAPHICS_MNAME " + quoted(name) + " " + quoted(kind) + " " +
              std::to_string(fnameCount)))
        return;
    g.mnames_expected -= 1;
    g.fnames_expected = fnameCount;
}

void graphics_fname(const char* name, const char* text2, int dataType, int dataForm, int value) {
    if (!in_group()) return;
    GraphicsClient& g = graphics();
    if (g.fnames_expected < 0) return set_graphics_error(GE_TOO_MANY_FNAMES);
    const char* type = keyword(kTypes, dataType, "TYPE_UNKNOWN");
    const char* form = keyword(kForms, dataForm, "FORM_UNKNOWN");
    if (!send("GRAPHICS_FNAME " + quoted(name) + " " + quoted(text2) + " " + quoted(type) + " " +
              quoted(form) + " " + std::to_string(value)))
        return;
    if (!append_column(dataType)) return;
    g.fnames_expected -= 1;
}

void graphics_grid_topology_length(int length) {
    if (!in_group()) return;
    send("GRAPHICS_GRID_TOPOLOGY_LENGTH " + std::to_string(length), false);
}

void graphics_mgend() {
    if (!may_run(GE_NOT_SENDING, {GS_IN_GROUP, GS_ROW_SENT})) return;
    if (!send("GRAPHICS_MGEND")) return;
    graphics().column_types.clear();
    graphics().state = GS_MODE_SET;
}

} // namespace zelm::clients
