// The far end of a COM port for Windows programs under Wine: a
// pseudo-terminal whose slave side is linked into the Wine prefix as a COM
// port name, and a script that this end follows on the master side while
// the Windows program runs. The verdict is this script's and the program's
// together.
//
//   qx_pty_peer --runner WINE_RUN --port COMn --script FILE [--timeout S]
//               -- PROGRAM [ARGS...]
//
// WINE_RUN is the wrapper that runs Windows programs under Wine:
// `WINE_RUN --prefix` makes the prefix ready and prints its folder, and
// `WINE_RUN PROGRAM ARGS...` runs the program in it.
//
// Script steps, one a line ('#' starts a comment line):
//   expect TEXT          the next bytes that come are TEXT, byte for byte
//   expect-pattern N     the next N bytes are the test pattern
//   send TEXT            writes TEXT
//   send-pattern N       writes N bytes of the test pattern
//   line BAUD BITS PARITY STOP
//                        the line settings the Windows side has set, as the
//                        terminal holds them; '*' leaves one unchecked
//                        (PARITY: N, O, E, M or S; STOP: 1 or 2)
//   hold MS              the line stays quiet for MS (what comes meanwhile
//                        is kept for the next expect)
//   hangup               this end goes away: the master closes
// TEXT takes the escapes \r \n \t \0 \\ and \xHH.
//
// Built for the machine the tests run on, not for Windows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both ends generate it; a prime period keeps it from lining up with any
// buffer size.
char PatternByte(std::size_t i) { return static_cast<char>((i * 7 + 3) % 251); }

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

std::string Printable(const std::string& bytes, std::size_t limit = 80) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') text += "\\r";
    else if (c == '\n') text += "\\n";
    else if (c == '\\') text += "\\\\";
    else if (c >= 0x20 && c < 0x7f) text += static_cast<char>(c);
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  if (bytes.size() > limit) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

std::optional<std::string> Unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case '0': bytes += '\0'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        const std::string hex = text.substr(i + 1, 2);
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || end != hex.c_str() + 2) return std::nullopt;
        bytes += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return bytes;
}

struct Step {
  int lineNumber;
  std::string source;
  std::string verb;
  std::string argument;  // the rest of the line after the verb and one blank
};

std::optional<std::vector<Step>> ReadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "pty peer: cannot read the script %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<Step> steps;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.find(' ');
    Step step{number, line, line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)};
    steps.push_back(step);
  }
  return steps;
}

speed_t BaudCode(unsigned long baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return static_cast<speed_t>(-1);
  }
}

std::string DescribeLine(const termios& t) {
  unsigned long baud = 0;
  for (unsigned long b : {1200ul, 2400ul, 4800ul, 9600ul, 19200ul, 38400ul, 57600ul, 115200ul, 230400ul,
                          460800ul, 921600ul}) {
    if (cfgetospeed(&t) == BaudCode(b)) baud = b;
  }
  int bits = 8;
  switch (t.c_cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: bits = 8; break;
  }
  char parity = 'N';
  if (t.c_cflag & PARENB) {
    if (t.c_cflag & CMSPAR) parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    else parity = (t.c_cflag & PARODD) ? 'O' : 'E';
  }
  const int stop = (t.c_cflag & CSTOPB) ? 2 : 1;
  return (baud != 0 ? std::to_string(baud) : "speed code " + std::to_string(cfgetospeed(&t))) + " " +
         std::to_string(bits) + " " + parity + " " + std::to_string(stop);
}

class Peer {
 public:
  Peer(int master, std::string link) : master_(master), link_(std::move(link)) {}

  // Runs the script; false at the first step that fails (said on stderr).
  bool Run(const std::vector<Step>& steps, Clock::time_point deadline) {
    deadline_ = deadline;
    for (const Step& step : steps) {
      step_ = &step;
      if (!RunStep(step)) return false;
    }
    return true;
  }

  // Closes the master unless a step did: the Windows side sees the line go.
  void Hangup() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    RemoveLink();
  }

  // After the script: the line stays as it is while the Windows side goes
  // on, and anything more it sends is kept. Polled by the child's wait.
  void Listen(int ms) {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) > 0 && !ReadOnce()) Hangup();
  }
  const std::string& Unread() const { return held_; }

  void RemoveLink() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
  }

 private:
  bool Fail(const std::string& why) {
    std::fprintf(stderr, "pty peer: FAIL at script line %d `%s`: %s\n", step_->lineNumber, step_->source.c_str(),
                 why.c_str());
    return false;
  }

  bool RunStep(const Step& step) {
    if (step.verb == "expect" || step.verb == "send") {
      const auto bytes = Unescape(step.argument);
      if (!bytes) return Fail("bad escape in the text");
      return step.verb == "expect" ? Expect(*bytes) : Send(*bytes);
    }
    if (step.verb == "expect-pattern" || step.verb == "send-pattern") {
      const long size = std::strtol(step.argument.c_str(), nullptr, 10);
      if (size <= 0) return Fail("bad size");
      return step.verb == "expect-pattern" ? Expect(Pattern(size)) : Send(Pattern(size));
    }
    if (step.verb == "line") return CheckLine(step.argument);
    if (step.verb == "hold") {
      const long ms = std::strtol(step.argument.c_str(), nullptr, 10);
      if (ms <= 0) return Fail("bad time");
      Gather(Clock::now() + std::chrono::milliseconds(ms), 0);
      return true;
    }
    if (step.verb == "hangup") {
      Hangup();
      return true;
    }
    return Fail("unknown step");
  }

  // Reads into held_ until it holds `wanted` bytes or `until` passes; a
  // wanted of 0 reads until then. False when the line failed.
  bool Gather(Clock::time_point until, std::size_t wanted) {
    while (wanted == 0 || held_.size() < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{master_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      if (!ReadOnce()) return false;
    }
    return true;
  }

  // One read of what the line holds; false when the line failed.
  bool ReadOnce() {
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got > 0) {
      held_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    lineError_ = got == 0 ? "end of file" : std::strerror(errno);
    return false;
  }

  bool Expect(const std::string& bytes) {
    if (master_ < 0) return Fail("the line is hung up");
    // Each expect has its own bound inside the run's, so that a silent
    // Windows side fails here and not only at the run's end.
    const auto until = std::min(deadline_, Clock::now() + std::chrono::seconds(20));
    if (!Gather(until, bytes.size())) return Fail("the line failed: " + lineError_);
    const std::string got = held_.substr(0, bytes.size());
    if (got != bytes) {
      std::size_t first = 0;
      while (first < got.size() && got[first] == bytes[first]) ++first;
      if (got.size() < bytes.size() && first == got.size()) {
        return Fail("only " + std::to_string(got.size()) + " of " + std::to_string(bytes.size()) +
                    " bytes came in time: \"" + Printable(got) + "\"");
      }
      return Fail("byte " + std::to_string(first) + " differs: wanted \"" + Printable(bytes.substr(first)) +
                  "\", came \"" + Printable(got.substr(first)) + "\"");
    }
    held_.erase(0, bytes.size());
    return true;
  }

  bool Send(const std::string& bytes) {
    if (master_ < 0) return Fail("the line is hung up");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The terminal takes a few kilobytes at a time; wait for room, while
      // reading what the Windows side sends meanwhile.
      pollfd p{master_, POLLOUT | POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Fail("no room on the line before the deadline");
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
      if ((p.revents & POLLIN) && !ReadOnce()) return Fail("the line failed: " + lineError_);
      if ((p.revents & POLLOUT) == 0) continue;
      const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(std::string("write failed: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool CheckLine(const std::string& argument) {
    if (master_ < 0) return Fail("the line is hung up");
    std::istringstream in(argument);
    std::string baud, bits, parity, stop;
    if (!(in >> baud >> bits >> parity >> stop)) return Fail("line needs BAUD BITS PARITY STOP");
    termios t{};
    // On the master side the terminal reports the slave's settings.
    if (tcgetattr(master_, &t) != 0) return Fail(std::string("tcgetattr: ") + std::strerror(errno));
    const std::string seen = DescribeLine(t);
    std::fprintf(stderr, "pty peer: the line is %s\n", seen.c_str());
    std::istringstream s(seen);
    std::string seenBaud, seenBits, seenParity, seenStop;
    s >> seenBaud >> seenBits >> seenParity >> seenStop;
    auto differs = [](const std::string& wanted, const std::string& got) { return wanted != "*" && wanted != got; };
    if (differs(baud, seenBaud) || differs(bits, seenBits) || differs(parity, seenParity) || differs(stop, seenStop)) {
      return Fail("the line is " + seen + ", wanted " + baud + " " + bits + " " + parity + " " + stop);
    }
    return true;
  }

  int master_;
  std::string link_;
  std::string held_;
  std::string lineError_;
  const Step* step_ = nullptr;
  Clock::time_point deadline_;
};

// Holds the slave side open as the controlling terminal of a session of its
// own until the peer ends (its pipe closes). A terminal that is nobody's
// becomes the controlling terminal of the first session leader that opens
// it, and Wine's server is one: it would then take the hangup signal when
// this end goes away.
pid_t StartHolder(const char* slavePath, int master, int& release) {
  int ready[2];
  int hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(master);
    close(ready[0]);
    close(hold[1]);
    signal(SIGHUP, SIG_IGN);
    setsid();
    const int slave = open(slavePath, O_RDWR);
    const char state = slave >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &state, 1);
    close(ready[1]);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char state = 'n';
  const bool told = read(ready[0], &state, 1) == 1;
  close(ready[0]);
  release = hold[1];
  if (!told || state != 'y') {
    close(release);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Runs argv and returns its output's first line; empty on failure.
std::string FirstLineOf(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return text.substr(0, text.find('\n'));
}

// Waits for the child until the deadline, then ends it, listening on the
// line meanwhile. Its exit code, or -1 when it had to be ended or died by a
// signal.
int WaitChild(pid_t child, Clock::time_point deadline, Peer& peer) {
  bool ended = false;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (ended) return -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      std::fprintf(stderr, "pty peer: the Windows program died by signal %d\n", WTERMSIG(status));
      return -1;
    }
    if (!ended && Clock::now() >= deadline) {
      std::fprintf(stderr, "pty peer: FAIL: the Windows program did not end in time; ending it\n");
      kill(child, SIGTERM);
      ended = true;
      deadline = Clock::now() + std::chrono::seconds(3);
    } else if (ended && Clock::now() >= deadline) {
      kill(child, SIGKILL);
    }
    peer.Listen(10);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: qx_pty_peer --runner WINE_RUN --port COMn --script FILE [--timeout S] -- PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner, port, scriptPath;
  long timeout = 90;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (i + 1 >= argc) return Usage();
    if (a == "--runner") runner = argv[++i];
    else if (a == "--port") port = argv[++i];
    else if (a == "--script") scriptPath = argv[++i];
    else if (a == "--timeout") timeout = std::strtol(argv[++i], nullptr, 10);
    else return Usage();
  }
  if (i >= argc - 1 || runner.empty() || port.size() < 4 || port.compare(0, 3, "COM") != 0 || timeout <= 0) {
    return Usage();
  }
  std::vector<std::string> program(argv + i + 1, argv + argc);
  const auto script = ReadScript(scriptPath);
  if (!script) return 2;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  signal(SIGPIPE, SIG_IGN);

  const std::string prefix = FirstLineOf({runner, "--prefix"});
  struct stat info{};
  if (prefix.empty() || stat((prefix + "/dosdevices").c_str(), &info) != 0) {
    std::fprintf(stderr, "pty peer: FAIL: no Wine prefix from `%s --prefix`\n", runner.c_str());
    return 1;
  }
  // The program runs in the very prefix the link goes into.
  setenv("QX_WINEPREFIX", prefix.c_str(), 1);

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::fprintf(stderr, "pty peer: FAIL: no pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string slave = ptsname(master);
  // Raw until the Windows side sets the line: nothing echoed or translated.
  termios raw{};
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  int release = -1;
  const pid_t holder = StartHolder(slave.c_str(), master, release);
  if (holder < 0) {
    std::fprintf(stderr, "pty peer: FAIL: cannot hold %s open\n", slave.c_str());
    return 1;
  }

  std::string name = port;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string link = prefix + "/dosdevices/" + name;
  // A link left by a run that was killed points at a terminal long gone.
  struct stat old{};
  if (lstat(link.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) unlink(link.c_str());
  Peer peer(master, link);
  if (symlink(slave.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "pty peer: FAIL: cannot link %s to %s: %s\n", link.c_str(), slave.c_str(),
                 std::strerror(errno));
    close(release);
    waitpid(holder, nullptr, 0);
    return 1;
  }
  std::fprintf(stderr, "pty peer: %s is %s\n", port.c_str(), slave.c_str());

  std::vector<std::string> command{runner};
  command.insert(command.end(), program.begin(), program.end());
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "pty peer: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  bool scriptOk = child > 0 && peer.Run(*script, deadline);
  // After a failure the Windows side, perhaps still waiting for this end,
  // sees it go and ends. Otherwise the line stays until the program ends:
  // a hangup would drop what it has not read yet.
  if (!scriptOk) peer.Hangup();
  const int code = child > 0 ? WaitChild(child, deadline, peer) : -1;
  const std::string unread = peer.Unread();
  peer.Hangup();
  close(release);
  waitpid(holder, nullptr, 0);

  if (scriptOk && !unread.empty()) {
    std::fprintf(stderr, "pty peer: FAIL: bytes came that the script did not expect: \"%s\"\n",
                 Printable(unread).c_str());
    scriptOk = false;
  } else if (scriptOk) {
    std::fprintf(stderr, "pty peer: the script ran to its end\n");
  }
  if (code != 0) std::fprintf(stderr, "pty peer: FAIL: the Windows program ended with %d\n", code);
  const bool passed = scriptOk && code == 0;
  std::fprintf(stderr, "pty peer: %s\n", passed ? "PASS" : "FAIL");
  return passed ? 0 : 1;
}
