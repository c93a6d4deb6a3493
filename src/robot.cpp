// Start-up in a fixed order, then wait for SIGINT or SIGTERM and shut down.

#include "robot.h"

#include <unistd.h>

#include <csignal>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "chat.h"
#include "command_msg.h"
#include "config.h"
#include "liveness.h"
#include "os/diag.h"
#include "os/notify.h"
#include "os/signals.h"
#include "os/thread.h"
#include "reminder_delivery.h"
#include "sender_lane.h"
#include "senders.h"
#include "worker.h"

namespace {

constexpr std::size_t queueCapacity = 5;

// Starts `task` on a thread of its own named `name`; it is never joined.
template <class F, class... Args>
void startTask(std::string name, F&& task, Args&&... args) {
  std::thread([name = std::move(name), task = std::forward<F>(task)](auto&&... taskArgs) mutable {
    os::NameThread(name);
    std::invoke(task, std::forward<decltype(taskArgs)>(taskArgs)...);
  }, std::forward<Args>(args)...).detach();
}

}  // namespace

void runRobot(int argc, char** argv, chatLinkFactory openLink) {
  // A peer that goes away must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  cfgStruct cfg = cfgRead("tallybird.ini", argc > 0 ? argv[0] : "");
  // A setting that makes no sense stops us before we connect, as a wrong command line does.
  auto badSetting = [](const std::string& line) {
    os::WriteErr(line + "\n");
    ::_exit(2);
  };
  auto quiet = linkQuietLimit();
  if (!quiet) badSetting(quiet.error());
  auto allowed = commandSendersSetting();
  if (!allowed) badSetting(allowed.error());
  // Unlocked: the reader alone asks it.
  senderGate senders(std::move(*allowed));
  // Before the first thread: it edits the environment.
  const os::ServiceNotifier notifier = os::ServiceNotifier::FromEnvironment();
  std::optional<minuteStore> reminderState = minuteStore::FromEnvironment();

  std::latch wg(1);
  os::InterruptChannel signal_channel;
  commandQueue comChan(queueCapacity);
  answerQueue ansChan(queueCapacity);
  // The rest of what the sender writes: the reader's at once, the link watch's round trips.
  senderLane lane(ansChan);
  const works::Table commands = works::Works();
  workerSlots slots;
  // Shared by the workers and the reader's shortcut: one budget per sender.
  unknownCommandLimit unknownAnswers;

  std::unique_ptr<chatTalk> talk = openLink(cfg, argc, argv);
  // Before the first thread: it edits the environment. Without the database settings the
  // robot still answers commands; it says so once, after the workers' lines.
  auto source = events_alerter::LoadAlertSource();
  auto catchUp = catchUpSetting();

  // Commands that answer at once the reader runs itself while a worker is idle (worker.h).
  readerShortcut shortcut{commands, slots, ansChan, lane, unknownAnswers};
  // The reader hands the sender what it answers at once, one hand-over a command: on one CPU
  // that is a switch, not a wake-up (bench/results.md).
  os::SharedCpu chatCpu;
  startTask("reader", [&chatCpu, &talk, &comChan, &shortcut, &senders] {
    chatCpu.Join();
    jabberReader(*talk, comChan, shortcut, senders);
  });
  startTask("sender", [&chatCpu, &talk, &ansChan, &lane] {
    chatCpu.Join();
    jabberSender(*talk, ansChan, lane);
  });
  for (int n = 0; n < workerCount; ++n) {
    startTask("worker " + std::to_string(n), worker, n, std::ref(comChan), std::ref(ansChan),
              std::cref(commands), std::ref(slots), std::ref(unknownAnswers));
    os::Diag("worker started", n);
  }
  // A cycle that never ends stops the watchdog after three minutes; so does none at all.
  cycleClock lastCycle{std::chrono::steady_clock::now().time_since_epoch().count()};
  // The chat server confirms each minute's reminders within the time a round trip has.
  reminderLinks links{ansChan, *talk, lane,
                      roundTripLimit(quiet->count() > 0 ? *quiet : std::chrono::seconds(60)),
                      lastCycle};
  bool reminding = source && catchUp;
  if (reminding) {
    startTask("reminder", reminder, std::cref(*source), *catchUp, std::cref(links),
              std::move(reminderState));
  } else {
    os::Diag(source ? catchUp.error() : source.error());
  }
  if (quiet->count() > 0) startTask("watch", linkWatch, std::ref(*talk), std::ref(lane), *quiet);
  notifier.Notify("READY=1\n" + os::ServiceNotifier::Status("online as " + talk->self()));
  if (auto every = notifier.WatchdogInterval()) {
    startTask("watchdog", watchdog, std::cref(notifier), *every, std::cref(*talk), *quiet,
              reminding ? &lastCycle : nullptr);
  }
  startTask("signals", [&signal_channel, &wg] {
    signal_channel.receive();
    wg.count_down();
  });
  wg.wait();

  notifier.Notify("STOPPING=1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  os::Diag("interrupt");
  closeLink(*talk, lane);
  // The tasks never end and still use the queues on this stack: leave without unwinding.
  ::_exit(0);
}
