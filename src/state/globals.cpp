// The exported globals: the interface's data, defined here once. Library
// code uses them as data; which thread may touch which is in state.h.

#include "zelm.h"

extern "C" {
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
int ZelmSleepSecond = 0;
int ZelmIntrSignal = 0;
int MultipleIntr = 0;
int ZelmRecvedDroStatusIdle = 0;
int ZelmSigusr1Caught = 0;
int ZelmSigusr1Count = 0;
int ZelmWinAddInput = 0;
int IfDetachProtocol = 0;
const char* ZelmStatusFlagString[3] = {"IDLE", "BUSY", "DEAD"};
ZelmEntry ZelmMessage[ZELM_MAX_ENTRIES];

ZELM_API int send_msgCount = 0;
ZELM_API int recv_msgCount = 0;
ZELM_API int stdin_msgCount = 0;
ZELM_API int stdin_fildes = 0;
ZELM_API int stdout_fildes = 1;
ZELM_API int stderr_fildes = 2;
}
