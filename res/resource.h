// Resource ids shared by the resource script and the code that loads them.
#pragma once

// The message shown when the socket layer cannot be started at load.
#define IDS_SOCKETS_INIT_FAILED 101
