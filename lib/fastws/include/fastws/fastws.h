// WebSocket client: everything in one include.
#pragma once

#include "fastws/client.h"
#include "fastws/conn.h"
#include "fastws/error.h"
#include "fastws/frame.h"
