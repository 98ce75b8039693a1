// The exported globals: the interface's data, defined here once. Library
// code uses them as data; which thread may touch which is in state.h.

#include "zelm.h"

extern "C" {
// Option names paired with a zero second field; any slots of ZELM_ARG_COUNT beyond the fourteen
// listed are zero-initialized.
ZelmArg ZelmArgs[ZELM_ARG_COUNT] = {
    {"-dro_asciionly", 0}, {"-dro_debug", 0},    {"-dro_disable", 0},  {"-dro_enable", 0},
    {"-dro_noheader", 0},  {"-dro_outfile", 0},  {"-dro_parentid", 0}, {"-dro_parentname", 0},
    {"-dro_display", 0},   {"-dro_sockfd", 0},   {"-dro_nochan", 0},   {"-dro_sleep", 0},
    {"-dro_stderr", 0},    {"-dro_channels", 0},
};
int ZelmChanType = CHAN_CONSOLE;
int ZelmChanMode = 0;
int ZelmErrorNo = 0;
int ZelmGraphicsErrorNo = 0;
int ZelmNwaErrorNo = 0;
// 16 is the index of the last text, "No error", in ZelmHelpErrorMessage below, so the help error
// starts out as no error.
int ZelmHelpErrorNo = 16;
// -1 is the same value new_handle gives when no entry is assigned.
int VlhelpMessageHandle = -1;
// Callers compare against these texts, spacing included.
const char* const ZelmHelpErrorMessage[ZELM_HELP_ERROR_COUNT] = {
    "Cannot invoke Corvane Help Server",
    "Cannot invoke third party process",
    "Cannot find the .corvanehelp file",
    "Environment not defined properly",
    "Cannot write to the /tmp directory",
    "Cannot find the hsbook_index file",
    "Cannot open the document",
    "Requested book is not available",
    "Syntax error in the hsbook_index file",
    "Requested topic is not available",
    "Cannot deinit the zelm library",
    "Cannot send data back to the application",
    "Cannot send done back to the application",
    "Cannot kill the Corvane Help Server process",
    "Cannot read the file %s",
    "Cannot find Viewer process.  This could be because the process is not running or the "
    "program fails to attach to the running viewer process.",
    "No error",
};
int ZelmSleepSecond = 0;
int ZelmIntrSignal = 0;
int MultipleIntr = 0;
int ZelmRecvedDroStatusIdle = 0;
int ZelmSigusr1Caught = 0;
int ZelmSigusr1Count = 0;
int ZelmWinAddInput = 0;
int IfDetachProtocol = 0;
// Three names, indexed by the status value.
const char* ZelmStatusFlagString[3] = {"IDLE", "BUSY", "DEAD"};
// Static storage, so every entry starts zero-filled; its size is ZELM_MAX_ENTRIES even when
// table_size() is smaller.
ZelmEntry ZelmMessage[ZELM_MAX_ENTRIES];

ZELM_API int send_msgCount = 0;
ZELM_API int recv_msgCount = 0;
ZELM_API int stdin_msgCount = 0;
ZELM_API int stdin_fildes = 0;
// The standard descriptors 0, 1 and 2 for stdin, stdout and stderr.
ZELM_API int stdout_fildes = 1;
ZELM_API int stderr_fildes = 2;
}
