#pragma once
// The two tasks that join the chat link to the queues: the reader, which only reads, and the
// sender, the one thread that writes to the link.

#include "chat_talk.h"
#include "command_msg.h"
#include "os/error.h"
#include "sender_lane.h"
#include "senders.h"
#include "worker.h"

// Puts every received chat message on `command` as {sender, body}, except bounces and the
// robot's own messages (answering them could loop forever), those from senders `senders` does
// not admit (no answer, no worker line), and those answeredAtOnce takes;
// puts the answers to the server's pings in the sender's lane, and wakes the sender before it
// waits for the server; prints receive failures. When the connection has failed for good it
// ends the process with status 3 (linkLost); it returns quietly once the link was closed at
// shutdown.
void jabberReader(chatTalk& talk, commandQueue& command, const readerShortcut& shortcut,
                  senderGate& senders);

// At each wake-up takes everything the lane holds, then everything on `msgChan`, and writes it
// all in one go: answers and reminders as chat messages to the bare address of their remote,
// ping answers, round trips. Closes the link when asked to through the lane.
[[noreturn]] void jabberSender(chatTalk& talk, answerQueue& msgChan, senderLane& lane);

// Ends the link: the sender writes what ends it, after what it is writing, within a moment;
// then the connection is closed whatever the sender is doing. Any thread but the sender's.
void closeLink(chatTalk& talk, senderLane& lane);

// A link that failed for good: prints `why`, closes the link and ends the process with status
// 3. Nothing reconnects, so that a service manager starts us again rather than we spin on a
// connection that fails at once forever. Any thread but the sender's.
[[noreturn]] void linkLost(chatTalk& talk, senderLane& lane, const os::Error& why);
