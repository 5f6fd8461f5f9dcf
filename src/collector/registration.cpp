#include "collector/registration.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "applog/log.h"
#include "collector/schedule_load.h"
#include "model/schedule.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/time_text.h"

namespace collector {
namespace {

using datastore::ServerMetadataJSON;
using datastore::TimePoint;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The registration record with the schedule and the two times captured as raw JSON, so that
// their own reading rules apply.
struct RegistrationWire {
  uint32_t ID = 0;
  std::string Name;
  std::string Port;
  std::string Host;
  std::string FDN;
  bool IsCluster = false;
  bool IsServer = false;
  wire::RawJSON Schedule;
  wire::RawJSON NextRunTime;
  wire::RawJSON NextStopTime;
  bool IsIncremental = false;

  static constexpr std::string_view kTypeName = "ServerMetadataJSON";
  static constexpr auto kFields =
      std::make_tuple(wire::F("resid", "ID", &RegistrationWire::ID),
                      wire::F("servername", "Name", &RegistrationWire::Name),
                      wire::F("port", "Port", &RegistrationWire::Port),
                      wire::F("host_uri", "Host", &RegistrationWire::Host),
                      wire::F("fqdn", "FDN", &RegistrationWire::FDN),
                      wire::F("iscluster", "IsCluster", &RegistrationWire::IsCluster),
                      wire::F("isserver", "IsServer", &RegistrationWire::IsServer),
                      wire::F("schedule", "Schedule", &RegistrationWire::Schedule),
                      wire::F("nextrun", "NextRunTime", &RegistrationWire::NextRunTime),
                      wire::F("nextstoprun", "NextStopTime", &RegistrationWire::NextStopTime),
                      wire::F("IsIncremental", "IsIncremental", &RegistrationWire::IsIncremental));
};

// The number the `n` decimal digits of `s` at `pos` write; none when one is not a digit.
std::optional<int> digitsAt(std::string_view s, size_t pos, size_t n) {
  int out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    out = out * 10 + (s[i] - '0');
  }
  return out;
}

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits
// (nanoseconds kept, further digits dropped), then "Z" or a "+hh:mm" / "-hh:mm" offset.
apperr::Result<TimePoint> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return apperr::Plain(wire::Sprintf("parsing time %q as %q: cannot parse", s, kRFC3339Layout));
  };
  using namespace std::chrono;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const auto y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2),
             h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return bad();
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return bad();
  std::string_view rest = s.substr(19);
  int64_t frac = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int kept = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      if (kept < 9) {
        frac = frac * 10 + (rest[n] - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) frac *= 10;
    rest = rest.substr(n);
  }
  seconds offset{0};
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return bad();
    const auto oh = digitsAt(rest, 1, 2), om = digitsAt(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    offset = hours{*oh} + minutes{*om};
    if (rest[0] == '-') offset = -offset;
  }
  // Whole seconds first: every year of four digits fits them, while a time point (nanoseconds
  // in 64 bits) holds only about the years 1678 to 2262; a time beyond those is refused.
  const seconds whole =
      sys_days{ymd}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*sec} - offset;
  const __int128 ns = static_cast<__int128>(whole.count()) * 1'000'000'000 + frac;
  if (ns < system_clock::duration::min().count() || ns > system_clock::duration::max().count()) {
    return apperr::Plain(wire::Sprintf("parsing time %q: out of range", s));
  }
  return TimePoint{system_clock::duration{static_cast<system_clock::duration::rep>(ns)}};
}

// A time member: null or absent leaves `out` as it was; otherwise a JSON string holding an
// RFC 3339 date-time.
apperr::Error decodeTime(const wire::RawJSON& raw, TimePoint& out) {
  if (raw.text.empty() || raw.text == "null") return nullptr;
  if (raw.text.front() != '"')
    return apperr::Plain("Time.UnmarshalJSON: input is not a JSON string");
  std::string text;
  QEL_TRY(wire::Unmarshal(raw.text, text));
  QEL_TRY_ASSIGN(out, parseRFC3339(text));
  return nullptr;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, the fraction without trailing zeros.
std::string formatRFC3339(TimePoint t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{duration_cast<nanoseconds>(t - day)};
  std::string out =
      wire::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = wire::Sprintf(".%09d", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  return out + "Z";
}

}  // namespace

apperr::Error UnmarshalServerMetadataJSON(std::string_view json, ServerMetadataJSON& out) {
  RegistrationWire w;
  w.ID = out.ID;
  w.Name = out.Name;
  w.Port = out.Port;
  w.Host = out.Host;
  w.FDN = out.FDN;
  w.IsCluster = out.IsCluster;
  w.IsServer = out.IsServer;
  w.IsIncremental = out.IsIncremental;
  apperr::Error err = wire::Unmarshal(json, w);
  out.ID = w.ID;
  out.Name = std::move(w.Name);
  out.Port = std::move(w.Port);
  out.Host = std::move(w.Host);
  out.FDN = std::move(w.FDN);
  out.IsCluster = w.IsCluster;
  out.IsServer = w.IsServer;
  out.IsIncremental = w.IsIncremental;
  if (!w.Schedule.text.empty() && w.Schedule.text != "null") {
    QEL_TRY(model::UnmarshalScheduleT(w.Schedule.text, out.Schedule));
  }
  QEL_TRY(decodeTime(w.NextRunTime, out.NextRunTime));
  QEL_TRY(decodeTime(w.NextStopTime, out.NextStopTime));
  return err;
}

std::string MarshalServerMetadataJSON(const ServerMetadataJSON& agent) {
  RegistrationWire w;
  w.ID = agent.ID;
  w.Name = agent.Name;
  w.Port = agent.Port;
  w.Host = agent.Host;
  w.FDN = agent.FDN;
  w.IsCluster = agent.IsCluster;
  w.IsServer = agent.IsServer;
  w.Schedule.text = wire::Marshal(agent.Schedule);
  w.NextRunTime.text = wire::Marshal(formatRFC3339(agent.NextRunTime));
  w.NextStopTime.text = wire::Marshal(formatRFC3339(agent.NextStopTime));
  w.IsIncremental = agent.IsIncremental;
  return wire::Marshal(w);
}

apperr::Error CheckRegistrationFields(const ServerMetadataJSON& agent) {
  // The row is found by its FDN and the agent reached at host and port: without them it is
  // stored but can never be used.
  const char* missing = agent.FDN.empty()    ? "fqdn"
                        : agent.Host.empty() ? "host_uri"
                        : agent.Port.empty() ? "port"
                                             : nullptr;
  if (missing == nullptr) return nullptr;
  return apperr::New(apperr::ErrInvalidInput,
                     wire::Sprintf("Agent registration without %s: %v", missing, agent));
}

Registration::Registration(std::shared_ptr<datastore::AgentRegistry> agents,
                           std::shared_ptr<datastore::AgentSchedules> schedules,
                           std::shared_ptr<zkstore::Store> config,
                           std::shared_ptr<AgentLookup> policy,
                           std::shared_ptr<scheduler::Scheduler> scheduler,
                           std::function<void()> schedule_changed)
    : agents_(std::move(agents)),
      schedules_(std::move(schedules)),
      config_(std::move(config)),
      policy_(std::move(policy)),
      scheduler_(std::move(scheduler)),
      schedule_changed_(std::move(schedule_changed)) {}

apperr::Error Registration::RegisterAgent(ServerMetadataJSON& agent) {
  applog::LogFields log{"POLICY", "INIT"};
  QEL_TRY(CheckRegistrationFields(agent));
  auto def = [&]() -> apperr::Result<model::AgtScanInfo> {
    QEL_TRY_ASSIGN(std::optional<model::AgtScanInfo> stored, config_->GetDefaultScanInfo());
    if (!stored) return apperr::Plain("default scanner schedule not found in ZK");
    return *std::move(stored);
  }();
  if (!def.ok()) {
    log.Err = def.error();
    log.Errorf("Error while getting default scanner schedule from ZK: %v", def.error());
    return def.error();
  }
  const model::AgtScanInfo& defaults = *def;
  agent.IsIncremental = defaults.IncrementalScan != "no";

  if (agent.IsServer) {
    agent.Schedule = defaults.Schedule;
    auto next = scheduler::CalcNextTriggerTimeForSchedule(false, agent.Schedule, scheduler_->Now());
    if (!next.ok()) {
      log.Err = next.error();
      log.Errorf("Error while computing next run time from schedule %+v: %v", agent.Schedule,
                 next.error());
      return next.error();
    }
    auto stop = scheduler::CalcNextStopRunTimeForSchedule(*next, agent.Schedule.Duration);
    if (!stop.ok()) {
      log.Err = stop.error();
      log.Errorf("Error while computing next stop time from schedule %+v: %v", agent.Schedule,
                 stop.error());
      return stop.error();
    }
    agent.NextRunTime = *next;
    agent.NextStopTime = *stop;
  } else {
    agent.Schedule = model::ScheduleT{std::string(model::kScheduleNone), "", "", ""};
    agent.NextRunTime = model::kUnsetTime;
    agent.NextStopTime = model::kUnsetTime;
  }

  apperr::Error err = agents_->AddAgent(agent);
  if (err == datastore::ErrAgentAlreadyRegistered) {
    log.Debug(err);
    return nullptr;
  }
  if (err) {
    log.Err = err;
    log.Errorf("Error while trying to insert agent to DB: %v", err);
    return err;
  }

  // A new row holds the times just computed; a known FDN from a new host has only its host
  // changed and keeps the schedule and times it had, which may have passed meanwhile (the
  // start-up load does not write the times it computes): those are computed afresh and written
  // back, so the entry never fires a start or stop that is long gone. The entry follows the row
  // either way, and SetJob keeps it to one per id even when the same agent registers on two
  // threads at once.
  TimePoint next = agent.NextRunTime;
  TimePoint stop = agent.NextStopTime;
  if (auto row = agents_->GetAgentByResId(agent.ID); row.ok()) {
    auto plan = PlanFromRow(*row, scheduler_->Now());
    if (!plan.ok()) {
      log.Err = plan.error();
      log.Errorf("Error while computing next run time from schedule %+v: %v", row->Schedule,
                 plan.error());
      return plan.error();
    }
    next = plan->start;
    stop = plan->stop;
    if (plan->changed) {
      if (apperr::Error err =
              schedules_->UpdateAgentScheduleById(agent.ID, next, stop, row->Schedule)) {
        log.Err = err;
        log.Errorf("error updating next run time for agent with id %d: %v", agent.ID, err);
        return err;
      }
    }
  } else {
    applog::LogFields{"POLICY", "INIT", row.error()}.Errorf(
        "Error while reading agent %d after registration, scheduling it as registered: %v",
        agent.ID, row.error());
  }
  applog::LogFields{"POLICY", "EXECUTE"}.Debugf(
      "Adding a new schedule %d with trigger time %s and stop time %s", agent.ID,
      wire::TimeText(next), wire::TimeText(stop));
  scheduler_->SetJob(agent.ID, next, stop);
  if (schedule_changed_) schedule_changed_();
  return nullptr;
}

apperr::Error Registration::CheckMissingFDN() {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  (void)agents_->DeleteAllHostsIfEmpty();
  QEL_TRY_ASSIGN(std::vector<std::string> names, agents_->GetAgentFdnIsEmpty(nullptr));
  // One agent that cannot be repaired (the policy service is down or does not know it) must not
  // keep the whole service from starting: it is logged and left as it is, to be tried again at
  // the next start.
  auto repair = [&](const std::string& name) -> apperr::Error {
    if (!policy_) return apperr::Plain("no policy service configured");
    QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(name));
    if (found.Fdn.empty()) return apperr::Plain("No fnd found in agent response from policy");
    log.Debugf("Agent %s fetched from policy and updating with fdn %s ", name, found.Fdn);
    return agents_->UpdateAgentFDN(found.Fdn, name);
  };
  for (const std::string& name : names) {
    log.Debugf("Agent %s has empty fdn hence fetching from policy ", name);
    if (apperr::Error err = repair(name)) {
      applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(
          "Agent %s is left without an fdn, continuing: %v", name, err);
    }
  }
  return nullptr;
}

apperr::Result<datastore::TierIDT> Registration::GetPhysicalResourceIdByHostName(
    const std::string& hostName) {
  auto id = agents_->GetResIdByPhysicalHost(hostName);
  if (id.ok()) return *id;
  QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(hostName));
  applog::LogFields{"COLLECTOR", "EXECUTE"}.Debugf(
      "Agent %s fetched from policy and updating with fdn %s ", hostName, found.Fdn);
  QEL_TRY(agents_->UpdateAgentFDN(found.Fdn, hostName));
  return id.error();
}

}  // namespace collector
