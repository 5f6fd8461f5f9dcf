#include "wire/time_text.h"

#include "wire/format.h"

namespace wire {

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{duration_cast<nanoseconds>(t - day)};
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = Sprintf(".%09d", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  return out + " +0000 UTC";
}

}  // namespace wire
