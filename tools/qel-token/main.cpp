// Prints a service token (type "sauth") for one role, signed HS256 with the raw QEL key of a local
// stack, followed by a newline. The key itself is never printed.
//
// usage: qel-token ROLE [--key FILE] [--sub NAME] [--ttl DURATION]
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "server_token.h"
#include "wire/duration.h"

namespace {

// The roles a token may be issued for; main accepts a role only when it equals one of these
// exactly, case included.
constexpr std::array<std::string_view, 4> kRoles = {"server", "readadmin", "executeadmin",
                                                    "rootadmin"};

// The largest key file read: the QEL key is 32 bytes; anything much larger is not one.
constexpr std::streamsize kMaxKeyBytes = 4096;

// Prints the help text to the given stream: standard output for --help, standard error alongside a
// usage error.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: qel-token ROLE [--key FILE] [--sub NAME] [--ttl DURATION]\n"
               "\n"
               "Prints a service token (type \"sauth\") for ROLE, signed HS256 with the raw QEL\n"
               "key in FILE, for calling the collector's routes by hand:\n"
               "  curl -H \"Authorization: Bearer $(qel-token readadmin)\" ...\n"
               "\n"
               "  ROLE            server, readadmin, executeadmin or rootadmin\n"
               "  --key FILE      the raw QEL key (default $QEL_KEY_FILE, else .run/qel.key,\n"
               "                  which scripts/run-local.sh writes with mode 600)\n"
               "  --sub NAME      the caller's identity, claim \"sub\" (default qel-token)\n"
               "  --ttl DURATION  lifetime such as 30m or 2h (default 1h); 0 for no expiry\n");
}

// Reports the message on standard error and returns 2, the status main hands back for every
// failure, so each caller can write return fail(...).
int fail(const std::string& msg) {
  std::fprintf(stderr, "qel-token: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // These defaults hold unless an option overrides them; key_file is set from the environment
  // before the arguments are read, so --key wins over QEL_KEY_FILE.
  std::string role, sub = "qel-token", ttl_text = "1h";
  std::string key_file;
  // An empty QEL_KEY_FILE counts as unset and falls back to the relative path .run/qel.key,
  // resolved against the current directory.
  if (const char* env = std::getenv("QEL_KEY_FILE"); env != nullptr && *env != '\0') {
    key_file = env;
  } else {
    key_file = ".run/qel.key";
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the following argument as the option's value and advances i past it; it fails when the
    // option is the last word, as in "qel-token readadmin --sub".
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--key") {
      if (!value(key_file)) return fail("--key needs a file");
    } else if (a == "--sub") {
      if (!value(sub)) return fail("--sub needs a name");
    } else if (a == "--ttl") {
      if (!value(ttl_text)) return fail("--ttl needs a duration");
    } else if (a.starts_with("-")) {
      usage(stderr);
      return fail("unknown option " + std::string(a));
    } else if (role.empty()) {
      role = a;
    } else {
      usage(stderr);
      return fail("one role only");
    }
  }
  if (role.empty()) {
    usage(stderr);
    return 2;
  }
  bool known = false;
  // known stays true once any entry of kRoles matches role.
  for (std::string_view r : kRoles) known = known || r == role;
  if (!known) {
    return fail("unknown role \"" + role + "\" (server, readadmin, executeadmin or rootadmin)");
  }

  auto ttl = wire::ParseDuration(ttl_text);
  // A negative duration is refused, while 0 passes and later means no expiry.
  if (!ttl.ok() || ttl->count() < 0) return fail("--ttl: not a duration: " + ttl_text);

  std::ifstream in(key_file, std::ios::binary);
  if (!in) return fail("cannot read the QEL key file " + key_file + ": " + std::strerror(errno));
  std::string key;
  // Asking for one byte past the limit tells a file of exactly 4096 bytes (gcount 4096, accepted)
  // from a larger one (gcount 4097, refused below) without reading the whole file.
  key.resize(kMaxKeyBytes + 1);
  in.read(key.data(), kMaxKeyBytes + 1);
  key.resize(static_cast<size_t>(in.gcount()));
  if (key.empty()) return fail("the QEL key file " + key_file + " is empty");
  if (static_cast<std::streamsize>(key.size()) > kMaxKeyBytes) {
    return fail("the QEL key file " + key_file + " is too large to be a key");
  }
  // Whoever can read the key can sign any token: say so when the file is open to others.
  struct stat st {};
  // Mask 077 keeps the group and other permission bits: mode 600 gives 0 and no warning, mode 644
  // gives 044 and a warning. The token is printed either way.
  if (stat(key_file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "qel-token: warning: %s is readable by others (chmod 600 it)\n",
                 key_file.c_str());
  }

  std::optional<int64_t> expires;
  // With ttl 0, expires stays empty and RoleToken gets no expiry. Otherwise it is now plus ttl,
  // cut to whole Unix seconds: a 1h ttl at second 1000 gives 4600.
  if (ttl->count() > 0) {
    const auto now = std::chrono::system_clock::now();
    expires =
        std::chrono::duration_cast<std::chrono::seconds>((now + *ttl).time_since_epoch()).count();
  }
  std::printf("%s\n", benchtools::RoleToken(key, role, sub, expires).c_str());
  return 0;
}
