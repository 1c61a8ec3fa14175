// An instance's life as the state remembers it, kept in one place: every change to an
// InstanceState is one of the events below, and no other file writes its fields. A run
// reads the instance, decides (see decide.h), asks for a stop or start with a token saved
// first, learns whether it took, and owes each notice until it is delivered.
//
//   const std::string package = Read(s, reading, now);    // renewal, snooze, history
//   ... Decide(guard, reading-with-package, s) ...
//   StopRequested(s, token);  ... saved ...  StopAccepted(s, now);
//   NoticeDelivered(s, Notice::Stop, delivered);
//
// A new action or reading source adds its event here and its notice kind to Notice.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "fleet/lockdown.h"
#include "fleet/state.h"
#include "swas/instance_status.h"
#include "swas/usage.h"

namespace tg::fleet {

// The notices an instance can owe: each is marked owed when decided, and stays owed, saved
// with the state, until a channel took it. A run that dies before sending leaves it owed.
// Lockdown: the lockdown's own notice, of closing or of opening, whose text is kept with it.
enum class Notice { None, Warn, Below, Stop, Start, AlreadyStopped, Lockdown };

// The detail of the notice of an instance someone else stopped.
inline constexpr char kAlreadyStoppedNotice[] = "already stopped, not by traffic-guard";

// --- Reading ---------------------------------------------------------------------------

// Whether this reading belongs to a new package: the used figure went down, the total
// changed, or the package's times or id did. The service sends no package times in many
// answers, so the figures alone must be enough.
bool Renewed(const InstanceState& s, const swas::Reading& reading);

// Takes this run's reading: a renewal starts a new package (its key gets a new generation
// when the service's own key stayed the same, so every notice marker and a snooze "until
// renewal" see the change), ends a snooze whose time passed, adds the reading to the
// history and keeps it as the last one. Returns the package key to decide with.
std::string Read(InstanceState& s, const swas::Reading& reading, int64_t now);

// A run that could not decide the instance: how many in a row now.
int64_t Undecided(InstanceState& s);

// Checked by this run (decided or not): an entry no run checks any more is forgotten.
void Checked(InstanceState& s, std::time_t now);

// --- Plan ------------------------------------------------------------------------------

// The markers of notices sent for the package: they stand while the remainder stays low,
// and are owed again once it has risen above the level.
void KeepMarkers(InstanceState& s, bool below, std::optional<int64_t> warnLevel, int64_t remaining,
                 const std::string& package);

// A notice decided for this package: marked, and owed until delivered.
void NoticeDue(InstanceState& s, Notice notice, const std::string& package);

// A stop decided early, on the forecast: it stays stopped until more than this is left.
void StopPlannedEarly(InstanceState& s, int64_t remaining);

// Renewed with start_when_renewed off, or never stopped: the stop is forgotten.
void Forget(InstanceState& s);

// --- Stop and start ---------------------------------------------------------------------

// The batch token, written ahead of the call; a stop tried before keeps its own. True when
// the instance took this token.
bool StopRequested(InstanceState& s, const std::string& token);
bool StartRequested(InstanceState& s, const std::string& token);

// The service accepted the call; the notice is owed from here.
void StopAccepted(InstanceState& s, int64_t now);
void StartAccepted(InstanceState& s, int64_t now);

// What this run saw of the instance's status: a stop or start of ours confirmed, one that
// did not take after `patience` seconds (made again, with a new token), or a stop of ours
// undone by hand (stopped again while the package stays low).
enum class Observation { Nothing, StopConfirmed, StopNotTaken, StartConfirmed, StartNotTaken, StartedByHand };
Observation Observed(InstanceState& s, swas::InstanceStatus status, int64_t now, int64_t patience);

// Whether this run should read the instance's status before deciding: a stop or start of
// ours is on record and not yet seen to take, or it is stopped by us and may have been
// started by hand, or someone else stopped it.
bool StatusWanted(const InstanceState& s);

// Found Stopped or Stopping when a stop was decided. A token of ours on record makes it our
// stop (a run that did not live to record the call); otherwise someone else stopped it: not
// ours, so never started by us, and told once per package. True: the notice is newly due.
bool FoundStopped(InstanceState& s, const std::string& package, int64_t now);

// A start refused because the instance is up already: not our doing, nothing to undo.
void StartedBySomeoneElse(InstanceState& s);

// The call was refused for this instance: its token is dropped, the next run tries anew.
void TokenDropped(InstanceState& s, bool stop);

// --- Notices and the rest ---------------------------------------------------------------

// After the channels were tried: a notice not delivered stays owed.
void NoticeDelivered(InstanceState& s, Notice notice, bool delivered);

// Whether a notice is owed from an earlier run.
bool Owed(const InstanceState& s, Notice notice);

// The last thing the tool did to or about it ("stop", "warn", ...), for the status view.
void Acted(InstanceState& s, const std::string& action, int64_t now);

// Snoozes; see snooze.h. `package`: the package it was last read with, or empty for the
// package of the next reading.
void SnoozeFor(InstanceState& s, int64_t until);
void SnoozeUntilRenewal(InstanceState& s, const std::string& package);
void EndSnooze(InstanceState& s);
// A snooze whose time has passed ends.
void ExpireSnooze(InstanceState& s, int64_t now);
// The snooze `from` holds, set since `s` was read (a --snooze beside a watch).
void SnoozeAsIn(InstanceState& s, const InstanceState& from);

// This server's byte counter as a watch has kept it between runs; the watch is a check too.
void Counted(InstanceState& s, const Counter& counter, std::time_t now);

// --- Lockdown ---------------------------------------------------------------------------
// The record of the firewall rules a lockdown closed (see lockdown.h), changed only here.

// Below the threshold with a lockdown: its record is begun, or begun again after a renewal
// that did not last. True when it is new, and so told even with nothing to close.
bool LockdownBegun(InstanceState& s);
// Saved closes the listing found made: a run that died made them.
void RulesFound(InstanceState& s, const std::vector<std::string>& ruleIds);
// Written ahead, before any call of the run: the rule as it is, and the call's token.
void RuleClosing(InstanceState& s, const swas::FirewallRule& rule, const std::string& token);
void RuleClosed(InstanceState& s, const std::string& ruleId);
// Refused as closed already, or gone: someone else's doing, never opened by us.
void RuleNotOurs(InstanceState& s, const std::string& ruleId);
// After the run's calls: rules still to close. None left: not listed again until renewal.
void RulesLeft(InstanceState& s, int64_t left);
// Above the threshold again: what it closed is opened.
void OpeningBegun(InstanceState& s);
void RuleOpening(InstanceState& s, const std::string& ruleId, const std::string& token);
// Opened, left alone (and told), or nothing to do: the rule is forgotten.
void RuleDone(InstanceState& s, const std::string& ruleId);
// After a run's opening, and after its notice was delivered: with every rule opened and
// nothing owed, the record goes.
void LockdownSettled(InstanceState& s);
// The lockdown's notice, owed until delivered (Notice::Lockdown).
void LockdownNoticeDue(InstanceState& s, const std::string& text);

}  // namespace tg::fleet
