/*
 * Applies each event of an instance's life to its InstanceState: readings, notice markers, stop
 * and start tokens, status observations, snoozes and the lockdown record. Read detects a renewal,
 * starts a new history under a new key when needed, and appends the sample. A stop or start saves
 * its token first (StopRequested, StartRequested), is marked accepted (StopAccepted,
 * StartAccepted), and Observed later checks the token, stopped and confirmed fields against the
 * status seen. Notices are marked owed by NoticeDue and the accept and observe events, and stay
 * owed until NoticeDelivered reports them delivered. The rule events dereference s.lockdown, so
 * LockdownBegun must have created it first.
 */
#include "fleet/instance.h"

#include "fleet/forecast.h"

namespace tg::fleet {
namespace {

// The service's key without the generation Read may have added to it.
std::string baseKey(const std::string& key) { return key.substr(0, key.find('#')); }

// Resets only the stop and start bookkeeping; owed flags, markers, snooze and lockdown stay.
// Callers that must keep one of these fields (StartAccepted keeps the start token, Observed keeps
// earlyStopLeft) save it before the call and restore it after.
void clearStop(InstanceState& s) {
  s.stopToken.reset();
  s.startToken.reset();
  s.earlyStopLeft.reset();
  s.stopped = false;
  s.confirmed = false;
  s.stopAt = 0;
  s.startAt = 0;
}

// One mapping from notice to its owed flag, shared by NoticeDue and NoticeDelivered. It yields
// null for None and for Lockdown, whose owed state is the text held in the lockdown record.
bool* owedFlag(InstanceState& s, Notice notice) {
  switch (notice) {
    case Notice::Warn: return &s.warnOwed;
    case Notice::Below: return &s.toldOwed;
    case Notice::Stop: return &s.stopOwed;
    case Notice::Start: return &s.startOwed;
    case Notice::AlreadyStopped: return &s.alreadyStoppedOwed;
    case Notice::Lockdown:  // its text is owed, see LockdownNoticeDue
    case Notice::None: return nullptr;
  }
  return nullptr;
}

}  // namespace

// With a history, a different service key is always a renewal. Otherwise the figures decide. For
// example, the last sample has used 800 of 1000, and the reading has total 1000 and remaining 900:
// used is 100, which is less than 800, so the package was renewed. A missing total counts as 0.
bool Renewed(const InstanceState& s, const swas::Reading& reading) {
  const History& h = s.history;
  // No package yet, so there is nothing to compare; Read starts the history with the reading's
  // key.
  if (h.package.empty()) return false;
  if (baseKey(h.package) != reading.package) return true;
  if (h.samples.empty()) return false;
  const Sample& last = h.samples.back();
  const int64_t total = reading.total.value_or(0);
  return total - reading.remaining < last.used || total != last.total;
}

std::string Read(InstanceState& s, const swas::Reading& reading, int64_t now) {
  // A 0 that means no package is not a reading of one: it neither renews nor counts.
  const bool measured = !(reading.remaining == 0 && !reading.exhausted);
  // An unmeasured reading still returns a key: the history's key, or the reading's own key when
  // there is no history.
  std::string package = s.history.package.empty() ? reading.package : s.history.package;
  if (measured && Renewed(s, reading)) {
    package = reading.package;
    // The key gets a generation suffix when the service key is unchanged. With history "P" and now
    // 500 the key becomes "P#500". At a later renewal baseKey gives "P" again, so the key becomes
    // "P#<now>". Markers compared by string then see a new package.
    if (package == baseKey(s.history.package) || package == s.history.package) {
      package += "#" + std::to_string(now);
    }
    // The history is replaced whole, so Renewed compares later readings only against samples of
    // the new package.
    s.history = History{.package = package};
  }
  if (s.snoozedUntil != 0 && now >= s.snoozedUntil) s.snoozedUntil = 0;
  // An empty snoozedPackage means the package of the next reading, and it is filled in here. A
  // different key means a renewal came, which ends a snooze "until renewal".
  if (s.snoozedPackage) {
    if (s.snoozedPackage->empty()) {
      s.snoozedPackage = package;
    } else if (*s.snoozedPackage != package) {
      s.snoozedPackage.reset();
    }
  }
  if (measured) {
    const int64_t total = reading.total.value_or(0);
    Remember(s.history, package, Sample{.at = now, .used = total - reading.remaining, .total = total});
  }
  // Any reading, measured or not, resets the count of consecutive failures that Undecided
  // increments.
  s.errors = 0;
  s.readAt = now;
  s.lastRemaining = reading.remaining;
  s.lastTotal = reading.total;
  return package;
}

int64_t Undecided(InstanceState& s) { return ++s.errors; }

void Checked(InstanceState& s, std::time_t now) { s.lastSeen = now; }

void Counted(InstanceState& s, const Counter& counter, std::time_t now) {
  s.counter = counter;
  Checked(s, now);
}

void SnoozeAsIn(InstanceState& s, const InstanceState& from) {
  s.snoozedUntil = from.snoozedUntil;
  s.snoozedPackage = from.snoozedPackage;
}

void KeepMarkers(InstanceState& s, bool below, std::optional<int64_t> warnLevel, int64_t remaining,
                 const std::string& package) {
  // A Warn notice owed for this same package stays owed. A Warn notice owed for another package is
  // dropped.
  if (below) {
    // Past the warning level already: a warning now would come after the stop.
    if (s.warned != package) s.warnOwed = false;
    s.warned = package;
    return;
  }
  // Back above the threshold: the Below and AlreadyStopped markers go, so they are told again on
  // the next drop. The warn marker stays only while remaining is at or under the warn level. With
  // level 100 and remaining 150, it is reset.
  s.told.reset();
  s.toldOwed = false;
  s.alreadyStopped.reset();
  s.alreadyStoppedOwed = false;
  if (!warnLevel || remaining > *warnLevel) {
    s.warned.reset();
    s.warnOwed = false;
  }
}

void NoticeDue(InstanceState& s, Notice notice, const std::string& package) {
  if (notice == Notice::Warn) s.warned = package;
  if (notice == Notice::Below) s.told = package;
  if (bool* owed = owedFlag(s, notice)) *owed = true;
}

void StopPlannedEarly(InstanceState& s, int64_t remaining) {
  // The first early stop's remainder is kept; later plans do not overwrite it until clearStop
  // runs.
  if (!s.earlyStopLeft) s.earlyStopLeft = remaining;
}

void Forget(InstanceState& s) { clearStop(s); }

bool StopRequested(InstanceState& s, const std::string& token) {
  // A token already on record is kept and false is returned, so the retried call carries the saved
  // token rather than the new one.
  if (s.stopToken) return false;
  s.stopToken = token;
  return true;
}

bool StartRequested(InstanceState& s, const std::string& token) {
  if (s.startToken) return false;
  s.startToken = token;
  return true;
}

void StopAccepted(InstanceState& s, int64_t now) {
  s.stopped = true;
  s.confirmed = false;
  s.stopAt = now;
  s.stopOwed = true;
}

void StartAccepted(InstanceState& s, int64_t now) {
  const std::optional<std::string> token = s.startToken;
  clearStop(s);
  // Kept until a later run sees the instance up, so a start that did not take is made again.
  s.startToken = token;
  s.startAt = now;
  s.startOwed = true;
}

bool StatusWanted(const InstanceState& s) {
  // A start counts as in flight only without a stop token. With both tokens set, Observed treats
  // the start as unrecorded.
  const bool startInFlight = s.startToken && !s.stopToken;
  return (s.stopToken && !s.stopped) || s.stopped || s.alreadyStopped.has_value() || startInFlight;
}

Observation Observed(InstanceState& s, swas::InstanceStatus status, int64_t now, int64_t patience) {
  // A start of ours on record that the run which made it did not live to record.
  if (s.startToken && s.stopToken && swas::IsUp(status)) {
    // StartAccepted clears the stop and marks the start owed. The token is then dropped because
    // the instance is already seen up.
    StartAccepted(s, now);
    s.startToken.reset();
    return Observation::StartConfirmed;
  }
  if (s.startToken && !s.stopToken) {
    if (swas::IsUp(status)) {
      s.startToken.reset();
      return Observation::StartConfirmed;
    }
    if (status == swas::InstanceStatus::Stopped && now - s.startAt >= patience) {
      // Ours to start again: the stop it undid is remembered as it was.
      s.stopToken = s.startToken;
      s.stopped = true;
      s.confirmed = true;
      s.startToken.reset();
      return Observation::StartNotTaken;
    }
    return Observation::Nothing;
  }
  // From here only a stop token on record matters.
  if (!s.stopToken) return Observation::Nothing;
  // A token on record is ours, whether or not the run that made the call lived to say so.
  if (swas::IsDown(status) && !s.confirmed) {
    if (!s.stopped) {
      s.stopAt = now;
      s.stopOwed = true;  // its notice died with the run that made it
    }
    s.stopped = true;
    s.confirmed = true;
    return Observation::StopConfirmed;
  }
  // Only Running can mean a stop that did not take or a start by hand; other statuses wait for a
  // later run.
  if (status != swas::InstanceStatus::Running) return Observation::Nothing;
  if (s.stopped && s.confirmed) {
    // Stopped by us, and someone started it since: it is theirs to explain, ours to guard.
    const std::optional<int64_t> early = s.earlyStopLeft;
    clearStop(s);
    s.earlyStopLeft = early;
    s.stopOwed = false;  // the stop made again tells of itself
    return Observation::StartedByHand;
  }
  // With patience 300 and stopAt 1000, a run at 1300 gives StopNotTaken. Dropping the token makes
  // the next StopRequested save a new one.
  if (s.stopped && now - s.stopAt >= patience) {
    s.stopped = false;
    s.stopToken.reset();
    s.stopOwed = false;
    return Observation::StopNotTaken;
  }
  return Observation::Nothing;
}

bool FoundStopped(InstanceState& s, const std::string& package, int64_t now) {
  // A token of ours means this is our stop. A stop not yet marked gets its time and its owed
  // notice here.
  if (s.stopToken) {
    if (!s.stopped) {
      s.stopAt = now;
      s.stopOwed = true;
    }
    s.stopped = true;
    s.confirmed = true;
    return false;
  }
  clearStop(s);
  // Someone else's stop is told only once per package; a repeat finding returns false.
  if (s.alreadyStopped == package) return false;
  s.alreadyStopped = package;
  s.alreadyStoppedOwed = true;
  return true;
}

void StartedBySomeoneElse(InstanceState& s) { clearStop(s); }

void TokenDropped(InstanceState& s, bool stop) { (stop ? s.stopToken : s.startToken).reset(); }

void NoticeDelivered(InstanceState& s, Notice notice, bool delivered) {
  if (notice == Notice::Lockdown && s.lockdown) {
    if (delivered) s.lockdown->owed.reset();
    LockdownSettled(s);
    return;
  }
  bool* owed = owedFlag(s, notice);
  if (owed == nullptr) return;
  // A stop notice stays owed only while still stopped. A stop undone since is never told late.
  if (notice == Notice::Stop) {
    *owed = !delivered && s.stopped;
    return;
  }
  *owed = !delivered && *owed;
}

bool Owed(const InstanceState& s, Notice notice) {
  switch (notice) {
    case Notice::Warn: return s.warnOwed;
    case Notice::Below: return s.toldOwed;
    case Notice::Stop: return s.stopOwed;
    case Notice::Start: return s.startOwed;
    case Notice::AlreadyStopped: return s.alreadyStoppedOwed;
    case Notice::Lockdown: return s.lockdown && s.lockdown->owed;
    case Notice::None: return false;
  }
  return false;
}

void Acted(InstanceState& s, const std::string& action, int64_t now) {
  s.lastAction = action;
  s.lastActionAt = now;
}

void SnoozeFor(InstanceState& s, int64_t until) {
  s.snoozedUntil = until;
  s.snoozedPackage.reset();
}

void SnoozeUntilRenewal(InstanceState& s, const std::string& package) {
  s.snoozedUntil = 0;
  s.snoozedPackage = package;
}

void EndSnooze(InstanceState& s) {
  s.snoozedUntil = 0;
  s.snoozedPackage.reset();
}

void ExpireSnooze(InstanceState& s, int64_t now) {
  if (s.snoozedUntil != 0 && now >= s.snoozedUntil) s.snoozedUntil = 0;
}

bool LockdownBegun(InstanceState& s) {
  // False while a closing record exists. An opening record, from a renewal that did not last,
  // turns back to closing and keeps its rules.
  if (s.lockdown && !s.lockdown->opening) return false;
  if (!s.lockdown) s.lockdown.emplace();
  s.lockdown->opening = false;
  s.lockdown->complete = false;
  return true;
}

void RulesFound(InstanceState& s, const std::vector<std::string>& ruleIds) {
  // Like every rule event below, this needs a record that LockdownBegun created.
  for (const std::string& id : ruleIds) MarkClosed(*s.lockdown, id);
}

void RuleClosing(InstanceState& s, const swas::FirewallRule& rule, const std::string& token) {
  SaveClosing(*s.lockdown, rule, token);
}

void RuleClosed(InstanceState& s, const std::string& ruleId) { MarkClosed(*s.lockdown, ruleId); }

void RuleNotOurs(InstanceState& s, const std::string& ruleId) { Forget(*s.lockdown, ruleId); }

void RulesLeft(InstanceState& s, int64_t left) {
  s.lockdown->left = left;
  // Zero left marks the close complete.
  s.lockdown->complete = left == 0;
}

void OpeningBegun(InstanceState& s) {
  // Opening resets left and complete; the saved rules stay until RuleDone forgets each one.
  s.lockdown->opening = true;
  s.lockdown->left = 0;
  s.lockdown->complete = false;
}

void RuleOpening(InstanceState& s, const std::string& ruleId, const std::string& token) {
  SaveOpening(*s.lockdown, ruleId, token);
}

void RuleDone(InstanceState& s, const std::string& ruleId) { Forget(*s.lockdown, ruleId); }

void LockdownSettled(InstanceState& s) {
  // The record goes only once it is opening, has no saved rule left and owes no text.
  if (s.lockdown && s.lockdown->opening && s.lockdown->rules.empty() && !s.lockdown->owed) s.lockdown.reset();
}

void LockdownNoticeDue(InstanceState& s, const std::string& text) {
  // This dereferences the record, so a lockdown must exist.
  Lockdown& record = *s.lockdown;
  // Two notices before one got through: the later adds to the earlier, which may name a
  // rule left alone that no later notice names again.
  record.owed = record.owed ? *record.owed + "; " + text : text;
}

}  // namespace tg::fleet
