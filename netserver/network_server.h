// The filters' way to the thin client: the per-process network server behind an abstract
// interface, and the two process-wide entry points that create and release it.
#pragma once

#include <cstdint>

#include "netserver/records.h"

namespace mmr {

// The filters' event callback: (event id, payload or none, payload length, session id).
// The only event is 16, CLIENT_END_OF_STREAM; the payload is valid only during the call.
// It runs on the channel reader's thread, or on a sender's thread when that sender's command
// broke the session; no lock of the server is held. On the reader a command that waits is
// refused (-1, nothing written): only the reader could deliver its answer. Commands without
// a wait may be sent. Giving a session up there, even the last, is safe; registering anew
// there opens the new channel with a reader of its own.
using MmrEventCallback = int32_t (*)(int32_t eventId, const uint8_t* payload, int32_t length,
                                     int32_t sessionId);

// Operations in the order of the interface's slots. Results: 0 success, -1 failure, -14 a
// command's wait timed out.
class MmrNetworkServer {
public:
    virtual ~MmrNetworkServer() = default;
    // Registers a session with the client; *sessionId is written before anything can fail.
    virtual int32_t MmrInitializeProxy(int32_t* sessionId, MmrProxyReply* reply) = 0;
    // Opens the session's AV data connection: listen, CONNECT_SOCKET, wait for the client.
    virtual int32_t MmrConnectSocket(int32_t sessionId) = 0;
    virtual int32_t ReservedOperation(int32_t a, int32_t b) = 0;
    // Writes a command and, unless timeoutMs is 0, waits for its result (0xFFFFFFFF: no
    // limit). *result is filled in every case; its payload then belongs to the caller.
    // Several threads may wait at once, each for the answer that names its command id and
    // session id: one session's unanswered command holds no other sender.
    virtual int32_t SendCmd(const MmrCommand* command, MmrResult* result, uint32_t timeoutMs) = 0;
    virtual int32_t SetEventCallback(MmrEventCallback callback, int32_t sessionId) = 0;
    // Sends one AV packet, header then payload, on the session's data connection.
    virtual int32_t SendAVData(const MmrAvPacket* packet, int32_t sessionId) = 0;
    virtual int32_t SetInstanceValue(int32_t value) = 0;
    // Unregisters a session; the last one closes the channel. Ends what the session still
    // waits for on other threads (a command's wait, a blocked AV send, a connect): those
    // calls return -1, and it returns once they have left the server.
    virtual int32_t MmrDestroyProxy(int32_t sessionId) = 0;

    // Added after the original slots, which keep their places. For the renderer's Stop and
    // flushes, once STOP or BEGINFLUSH has gone out and before it waits for its streaming
    // threads: an AV send of this session that is blocked because the client has stopped
    // reading gets up to 1 s to finish; after that its connection is shut down, the send
    // returns -1 and the session is broken (as for any failed send). 0 when no send was blocked or
    // it finished in time, -1 when the session was broken. A send blocked while the graph is paused
    // is left alone by everything else, however long the pause.
    virtual int32_t MmrEndBlockedAVSend(int32_t /*sessionId*/) { return 0; }
};

// Creates the process's server on first use and registers a session. nullptr when another
// process of this terminal-services session holds the link; otherwise *result holds the
// registration's outcome (left as the caller set it when there is no server).
MmrNetworkServer* MmrCreateNetworkServerInterface(int32_t* sessionId, int32_t* result,
                                                  MmrProxyReply* reply);

// Unregisters the session; the last one deletes the server. Always 0.
int32_t MmrDestroyNetworkServerInterface(int32_t sessionId);

}  // namespace mmr
