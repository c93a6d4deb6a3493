#include "reminder.h"

#include <algorithm>
#include <deque>

#include "minute_text.h"
#include "os/diag.h"
#include "xmpp/address.h"

namespace {

using wall = std::chrono::system_clock;

std::string textAt(std::time_t t) { return minuteText(t); }

// One minute's lines and reminders; false when its task query failed and it is held back.
bool examine(const reminderWorld& world, const reminderPlan& plan, const std::string& minute) {
  auto built = world.build(minute);
  events_alerter::AlertList msgSl = built ? std::move(*built) : events_alerter::AlertList{};
  os::Diag("alerter works");
  os::Diag(msgSl);
  std::vector<commandMsg> reminders;
  for (const auto& alert : msgSl) {
    if (xmpp::SameAccount(alert->Remote(), plan.self)) {
      os::Diag("reminder for", alert->Remote(), "skipped: that is this robot's own address");
      continue;
    }
    commandMsg tmpMsg{alert->Remote(), alert->Message()};
    os::Diag(tmpMsg);
    reminders.push_back(std::move(tmpMsg));
  }
  if (!built) {
    os::Diag("reminders for", minute, "held back: the task query failed; trying again");
    return false;
  }
  if (!reminders.empty()) world.deliver(std::move(reminders));
  return true;
}

// Minutes dropped for their age, told in one line once a later minute is done: through an
// outage they drop one a minute, and the run goes on until the database is back.
class droppedRun {
 public:
  void add(const std::string& minute) {
    if (count_++ == 0) first_ = minute;
    last_ = minute;
  }

  void report() {
    if (count_ == 0) return;
    os::Diag("reminders skipped for", count_, count_ == 1 ? "minute from" : "minutes from",
             first_, "to", last_);
    count_ = 0;
  }

 private:
  long count_ = 0;
  std::string first_, last_;
};

// The minute texts the clock has shown and the loop has not done yet, each with the instant its
// minute started: walked a minute at a time, so that every instant is the clock's own and no
// text is ever turned back into an instant, which a repeated hour makes ambiguous.
class dueMinutes {
 public:
  explicit dueMinutes(const doneMinute& last) : shown_(last.text), next_(last.instant) {}

  // Takes in what the clock showed up to `now`: a text above all shown before is due, with
  // those a forward jump skipped, at the instant of the jump; a text shown again (the clock
  // fell back, or was set back) is not. Minutes that started `keep` minutes or more before
  // `now` are dropped into `dropped` instead, the held-back ones as their turn comes.
  void advance(std::time_t now, int keep, droppedRun& dropped) {
    std::time_t expired = now - 60 * static_cast<std::time_t>(keep);
    while (!due_.empty() && due_.front().instant <= expired) {
      dropped.add(due_.front().text);
      due_.pop_front();
    }
    for (; next_ <= now; next_ += 60) {
      std::string text = textAt(next_);
      if (text <= shown_) continue;
      for (std::string minute = nextMinuteText(shown_); minute <= text;
           minute = nextMinuteText(minute)) {
        if (next_ <= expired) {
          dropped.add(minute);
        } else {
          due_.push_back({minute, next_});
        }
      }
      shown_ = std::move(text);
    }
  }

  // The oldest minute still to do; nullptr when none is.
  const doneMinute* front() const { return due_.empty() ? nullptr : &due_.front(); }
  void pop() { due_.pop_front(); }

  // Whether a minute has started since advance() last looked.
  bool behind(std::time_t now) const { return next_ <= now; }

 private:
  std::string shown_;  // the highest text the clock has shown
  std::time_t next_;   // the next minute start to look at
  std::deque<doneMinute> due_;
};

}  // namespace

void reminderLoop(const reminderWorld& world, const reminderPlan& plan) {
  const int keep = std::max(1, plan.catchUpMinutes);
  std::optional<doneMinute> resume = plan.resumeAfter;
  if (!resume) {
    std::time_t before = minuteStart(wall::to_time_t(world.now())) - 60;
    resume = doneMinute{textAt(before), before};
    if (world.markDone) world.markDone(*resume);
  }
  dueMinutes due(*resume);
  droppedRun dropped;
  for (;;) {
    due.advance(wall::to_time_t(world.now()), keep, dropped);
    bool heldBack = false;
    while (const doneMinute* minute = due.front()) {
      if (!examine(world, plan, minute->text)) {
        heldBack = true;
        break;
      }
      dropped.report();
      if (world.markDone) world.markDone(*minute);
      due.pop();
    }
    // Waiting for the clock is healthy too: the watchdog hears of every wake-up.
    if (world.cycleDone) world.cycleDone();
    // A minute that began during the cycle is examined at once; otherwise, or for a minute held
    // back, the next cycle is at the next minute.
    if (!heldBack && due.behind(wall::to_time_t(world.now()))) continue;
    wall::time_point boundary =
        std::chrono::floor<std::chrono::minutes>(world.now()) + std::chrono::minutes(1);
    if (!world.sleepUntil(boundary)) {
      dropped.report();
      return;
    }
    // A clock read that lags the sleep's own wakes us a moment early: look again shortly.
    if (world.now() < boundary) {
      if (!world.sleepUntil(world.now() + std::chrono::milliseconds(10))) {
        dropped.report();
        return;
      }
    }
  }
}
