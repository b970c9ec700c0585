// WebSocket client: everything in one include.
//
//   auto conn = fastws::Dial("wss://host/sub");           // Result<std::unique_ptr<Conn>>
//   if (!conn) return conn.error();
//   (*conn)->SetReadTimeout(std::chrono::seconds(10));
//   (*conn)->WriteMessage(fastws::ModeBinary, bytes);     // any thread
//   std::vector<std::uint8_t> msg;
//   auto mode = (*conn)->ReadMessage(msg);                // one reading thread
//   if (!mode && (mode.error().is(fastws::ErrorKind::Eof) ||
//                 mode.error().is(fastws::ErrorKind::Closed))) { /* ordinary end */ }
//   (*conn)->CloseString("bye");                          // status 1000
#pragma once

#include "fastws/client.h"
#include "fastws/conn.h"
#include "fastws/error.h"
#include "fastws/frame.h"
