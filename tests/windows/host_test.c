/* The library as a Windows host uses it: qxcomm.dll loaded by name from
 * beside the program, reached only through its exports, its texts freed
 * with the system's OLE string calls. The FTDI chips are the bench's, in the
 * test FTDI driver (ftd2xx.dll), which this program drives through the
 * bench's own entry; the library finds that driver only where it lies
 * beside the program, so the cases run in two directories: one with the
 * driver, one without.
 *
 * host_test CASE runs one case. Cases that watch a whole process (its
 * output, its end, its exit status) run this program again as a child.
 * A failure prints what went wrong and ends the process at once with
 * status 1. Plain C: it also shows that the public header serves a Windows
 * C program. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <oleauto.h>
#include <tlhelp32.h>
#include <dbt.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qxcomm/qxcomm.h"
#include "sim/windows/bench_entry.h"

/* ------------------------------------------------------------ failing */

static const char* caseName = "";

static void Fail(const char* format, ...) {
  va_list args;
  fflush(stdout);
  fprintf(stderr, "host_test %s: FAILED: ", caseName);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  /* Ends here and now: whatever the failed case left running must neither
   * hide the message nor hang the process's end. */
  TerminateProcess(GetCurrentProcess(), 1);
}

#define CHECK(condition, ...)           \
  do {                                  \
    if (!(condition)) Fail(__VA_ARGS__); \
  } while (0)

/* Takes an export as the function type it has. */
#define AS(type, proc) ((type)(void (*)(void))(proc))

/* ------------------------------------------------------------ events */

typedef struct Event {
  int32_t code;
  int32_t sequenceNumber;
  char source[64];
  char message[512];
} Event;

enum { kMaxEvents = 4096 };

static CRITICAL_SECTION eventLock;
static HANDLE eventArrived; /* auto-reset: set at each event */
static Event events[kMaxEvents];
static int eventCount;
static int eventsLost;

/* The texts are ASCII; anything else shows as '?'. */
static void Narrow(BSTR text, char* out, size_t size) {
  size_t n = 0;
  if (text != NULL) {
    const UINT units = SysStringLen(text);
    for (UINT i = 0; i < units && n + 1 < size; ++i) out[n++] = text[i] < 0x80 ? (char)text[i] : '?';
  }
  out[n] = '\0';
}

static void OnEvent(BSTR message, BSTR source, int32_t code, int32_t sequenceNumber) {
  EnterCriticalSection(&eventLock);
  if (eventCount < kMaxEvents) {
    Event* e = &events[eventCount++];
    e->code = code;
    e->sequenceNumber = sequenceNumber;
    Narrow(source, e->source, sizeof e->source);
    Narrow(message, e->message, sizeof e->message);
  } else {
    ++eventsLost;
  }
  LeaveCriticalSection(&eventLock);
  SetEvent(eventArrived);
}

static void StartRecording(void) {
  InitializeCriticalSection(&eventLock);
  eventArrived = CreateEventW(NULL, FALSE, FALSE, NULL);
  CHECK(eventArrived != NULL, "CreateEvent failed (%lu)", GetLastError());
}

static void ClearEvents(void) {
  EnterCriticalSection(&eventLock);
  eventCount = 0;
  eventsLost = 0;
  LeaveCriticalSection(&eventLock);
}

static int EventCount(void) {
  EnterCriticalSection(&eventLock);
  const int n = eventCount;
  LeaveCriticalSection(&eventLock);
  return n;
}

/* The message of event number index. */
static void MessageOf(int index, char* out, size_t size) {
  EnterCriticalSection(&eventLock);
  snprintf(out, size, "%s", index < eventCount ? events[index].message : "");
  LeaveCriticalSection(&eventLock);
}

static void PrintEvents(const char* title) {
  EnterCriticalSection(&eventLock);
  fprintf(stderr, "%s (%d):\n", title, eventCount);
  for (int i = 0; i < eventCount; ++i) {
    fprintf(stderr, "  %d \"%s\" \"%s\"\n", (int)events[i].code, events[i].source, events[i].message);
  }
  LeaveCriticalSection(&eventLock);
}

/* The first event at or after index `from` with this code, from this source
 * (NULL: any), that came within ms; its index, or -1. */
static int WaitEvent(int from, int32_t code, const char* source, DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    int found = -1;
    EnterCriticalSection(&eventLock);
    for (int i = from; i < eventCount && found < 0; ++i) {
      if (events[i].code == code && (source == NULL || strcmp(events[i].source, source) == 0)) found = i;
    }
    LeaveCriticalSection(&eventLock);
    if (found >= 0) return found;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return -1;
    WaitForSingleObject(eventArrived, (DWORD)(deadline - now));
  }
}

typedef struct Expected {
  int32_t code;
  const char* source;
  const char* message; /* NULL: a chip's dump, any text that begins "Dev " */
} Expected;

/* The events received so far are exactly these, in this order, none of them
 * numbered (only hubs number their events). */
static void ExpectEvents(const Expected* expected, int count, const char* what) {
  EnterCriticalSection(&eventLock);
  int mismatch = -1;
  for (int i = 0; mismatch < 0 && (i < count || i < eventCount); ++i) {
    const Event* e = &events[i];
    const int same = i < count && i < eventCount && e->code == expected[i].code && e->sequenceNumber == -1 &&
                     strcmp(e->source, expected[i].source) == 0 &&
                     (expected[i].message != NULL ? strcmp(e->message, expected[i].message) == 0
                                                  : strncmp(e->message, "Dev ", 4) == 0);
    if (!same) mismatch = i;
  }
  if (mismatch < 0 && eventsLost != 0) mismatch = eventCount;
  LeaveCriticalSection(&eventLock);
  if (mismatch < 0) return;
  fprintf(stderr, "expected (%d):\n", count);
  for (int i = 0; i < count; ++i) {
    fprintf(stderr, "  %d \"%s\" \"%s\"\n", (int)expected[i].code, expected[i].source,
            expected[i].message != NULL ? expected[i].message : "Dev ...");
  }
  PrintEvents("received");
  Fail("%s: the events differ from event %d on", what, mismatch);
}

/* ------------------------------------------------------------ calls with a deadline */

typedef void (*Step)(void* argument);

typedef struct StepCall {
  Step step;
  void* argument;
} StepCall;

static DWORD WINAPI RunStep(LPVOID raw) {
  StepCall* call = (StepCall*)raw;
  call->step(call->argument);
  return 0;
}

/* Runs the step on a thread of its own and fails unless it returns within ms:
 * a call that hangs fails the case instead of hanging it. */
static void Within(DWORD ms, Step step, void* argument, const char* what) {
  static StepCall call; /* outlives a step that never returns */
  call.step = step;
  call.argument = argument;
  HANDLE thread = CreateThread(NULL, 0, RunStep, &call, 0, NULL);
  CHECK(thread != NULL, "%s: CreateThread failed (%lu)", what, GetLastError());
  CHECK(WaitForSingleObject(thread, ms) == WAIT_OBJECT_0, "%s has not returned after %lu ms", what,
        (unsigned long)ms);
  CloseHandle(thread);
}

/* ------------------------------------------------------------ the library */

typedef void (*InitFn)(HostCallback callback, uint32_t mode);
typedef void (*QuitFn)(void);
typedef BSTR (*VersionFn)(void);
typedef uint32_t (*CountFn)(void);
typedef void (*InfoFn)(uint32_t index, DeviceInfo* out);
typedef QX_BOOL (*SendFn)(BSTR cmd, DeviceRef* dev, int32_t instrNumber);

typedef struct Library {
  HMODULE module;
  InitFn init;
  QuitFn quit;
  VersionFn version;
  CountFn count;
  InfoFn info;
  SendFn send;
  uint32_t mode; /* for the next init */
} Library;

static FARPROC Export(HMODULE module, const char* dll, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  CHECK(proc != NULL, "%s does not export %s", dll, name);
  return proc;
}

static Library LoadQx(void) {
  Library lib;
  memset(&lib, 0, sizeof lib);
  lib.module = LoadLibraryW(L"qxcomm.dll");
  CHECK(lib.module != NULL, "LoadLibrary(qxcomm.dll) failed (%lu)", GetLastError());
  lib.init = AS(InitFn, Export(lib.module, "qxcomm.dll", "QX_init"));
  lib.quit = AS(QuitFn, Export(lib.module, "qxcomm.dll", "QX_quit"));
  lib.version = AS(VersionFn, Export(lib.module, "qxcomm.dll", "QX_getDLLVersion"));
  lib.count = AS(CountFn, Export(lib.module, "qxcomm.dll", "QX_getNumberDeviceConnected"));
  lib.info = AS(InfoFn, Export(lib.module, "qxcomm.dll", "QX_getDeviceInfo"));
  lib.send = AS(SendFn, Export(lib.module, "qxcomm.dll", "QX_sendCmd"));
  return lib;
}

static void InitStep(void* raw) {
  Library* lib = (Library*)raw;
  lib->init(&OnEvent, lib->mode);
}

static void QuitStep(void* raw) { ((Library*)raw)->quit(); }

static void FreeStep(void* raw) {
  Library* lib = (Library*)raw;
  CHECK(FreeLibrary(lib->module), "FreeLibrary(qxcomm.dll) failed (%lu)", GetLastError());
}

static void Init(Library* lib, uint32_t mode) {
  lib->mode = mode;
  Within(30000, InitStep, lib, "QX_init");
}

static void Quit(Library* lib, DWORD ms) { Within(ms, QuitStep, lib, "QX_quit"); }

/* Unloads the library, which must then be gone from the process. */
static void Unload(Library* lib) {
  Within(10000, FreeStep, lib, "FreeLibrary(qxcomm.dll)");
  CHECK(GetModuleHandleW(L"qxcomm.dll") == NULL, "qxcomm.dll is still loaded after FreeLibrary");
  lib->module = NULL;
}

/* One listed device as QX_getDeviceInfo gives it, its texts freed. */
static void ExpectDevice(const Library* lib, uint32_t index, uint32_t number, uint32_t type,
                         const char* identifier, const char* description) {
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  lib->info(index, &info);
  char id[128];
  char text[256];
  Narrow(info.identifier, id, sizeof id);
  Narrow(info.description, text, sizeof text);
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  CHECK(info.deviceNumber == number && info.deviceType == type && strcmp(id, identifier) == 0 &&
            strcmp(text, description) == 0,
        "device %u is (%u, %u, \"%s\", \"%s\"), not (%u, %u, \"%s\", \"%s\")", index, info.deviceNumber,
        info.deviceType, id, text, number, type, identifier, description);
}

static QX_BOOL Send(const Library* lib, uint32_t number, const wchar_t* command) {
  DeviceRef ref = {number, 0};
  BSTR text = SysAllocString(command);
  CHECK(text != NULL, "SysAllocString failed");
  const QX_BOOL sent = lib->send(text, &ref, -1);
  SysFreeString(text);
  return sent;
}

/* ------------------------------------------------------------ the bench */

typedef struct Bench {
  HMODULE module;
  QXBench_PlugFn plug;
  QXBench_ResetFn reset;
  QXBench_WrittenFn written;
  QXBench_CallsFn calls;
  QXBench_IsOpenFn isOpen;
  QXBench_OpenHandlesFn openHandles;
  QXBench_EventsSetFn eventsSet;
} Bench;

/* The test FTDI driver, the same module the library loads by its name. */
static Bench LoadBench(void) {
  Bench bench;
  memset(&bench, 0, sizeof bench);
  bench.module = LoadLibraryW(L"ftd2xx.dll");
  CHECK(bench.module != NULL, "LoadLibrary(ftd2xx.dll) failed (%lu): this case runs beside the test driver",
        GetLastError());
  bench.plug = AS(QXBench_PlugFn, Export(bench.module, "ftd2xx.dll", "QXBench_Plug"));
  bench.reset = AS(QXBench_ResetFn, Export(bench.module, "ftd2xx.dll", "QXBench_Reset"));
  bench.written = AS(QXBench_WrittenFn, Export(bench.module, "ftd2xx.dll", "QXBench_Written"));
  bench.calls = AS(QXBench_CallsFn, Export(bench.module, "ftd2xx.dll", "QXBench_Calls"));
  bench.isOpen = AS(QXBench_IsOpenFn, Export(bench.module, "ftd2xx.dll", "QXBench_IsOpen"));
  bench.openHandles = AS(QXBench_OpenHandlesFn, Export(bench.module, "ftd2xx.dll", "QXBench_OpenHandles"));
  bench.eventsSet = AS(QXBench_EventsSetFn, Export(bench.module, "ftd2xx.dll", "QXBench_EventsSet"));
  return bench;
}

static void Plug(const Bench* bench, const char* serial, int com, int kind, const char* reply,
                 const char* reading) {
  CHECK(bench->plug(serial, "USB Serial Converter", com, kind, reply, reading) == 1, "cannot plug %s", serial);
}

/* ------------------------------------------------------------ processes and threads */

static void OwnPath(wchar_t* path, DWORD size) {
  const DWORD n = GetModuleFileNameW(NULL, path, size);
  CHECK(n > 0 && n < size, "GetModuleFileName failed (%lu)", GetLastError());
}

/* Whether a file of this name lies beside this program. */
static int BesideProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH + 64];
  OwnPath(path, MAX_PATH);
  wchar_t* slash = wcsrchr(path, L'\\');
  CHECK(slash != NULL, "no directory in the program's path");
  wcscpy(slash + 1, name);
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

typedef struct Child {
  PROCESS_INFORMATION process;
  HANDLE output; /* read end of its standard output; NULL: it writes to ours */
  HANDLE reader;
  char text[16384];
  DWORD length;
} Child;

static DWORD WINAPI ReadChildOutput(LPVOID raw) {
  Child* child = (Child*)raw;
  for (;;) {
    char buffer[1024];
    DWORD got = 0;
    if (!ReadFile(child->output, buffer, sizeof buffer, &got, NULL) || got == 0) break;
    const DWORD room = (DWORD)sizeof child->text - 1 - child->length;
    const DWORD n = got < room ? got : room;
    memcpy(child->text + child->length, buffer, n);
    child->length += n;
  }
  child->text[child->length] = '\0';
  return 0;
}

static HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = NULL;
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return NULL;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return NULL;
  }
  return copy;
}

/* Runs "host_test childCase" in this directory; with capture, its standard
 * output is collected into child->text. */
static void StartChild(Child* child, const char* childCase, int capture) {
  wchar_t path[MAX_PATH];
  wchar_t commandLine[MAX_PATH + 64];
  OwnPath(path, MAX_PATH);
  swprintf(commandLine, sizeof commandLine / sizeof commandLine[0], L"\"%ls\" %hs", path, childCase);

  memset(child, 0, sizeof *child);
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE writeEnd = NULL;
  if (capture) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    CHECK(CreatePipe(&child->output, &writeEnd, &inherit, 0), "CreatePipe failed (%lu)", GetLastError());
    SetHandleInformation(child->output, HANDLE_FLAG_INHERIT, 0);
    startup.hStdOutput = writeEnd;
  } else {
    startup.hStdOutput = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  startup.hStdInput = NULL;
  CHECK(CreateProcessW(path, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child->process),
        "cannot start the child %s (%lu)", childCase, GetLastError());
  if (startup.hStdOutput != NULL) CloseHandle(startup.hStdOutput);
  if (startup.hStdError != NULL) CloseHandle(startup.hStdError);
  if (capture) {
    child->reader = CreateThread(NULL, 0, ReadChildOutput, child, 0, NULL);
    CHECK(child->reader != NULL, "CreateThread failed (%lu)", GetLastError());
  }
}

/* Waits for the child's end until the deadline; its exit status. */
static DWORD FinishChild(Child* child, ULONGLONG deadline, const char* what) {
  const ULONGLONG now = GetTickCount64();
  const DWORD left = now < deadline ? (DWORD)(deadline - now) : 0;
  if (WaitForSingleObject(child->process.hProcess, left) != WAIT_OBJECT_0) {
    TerminateProcess(child->process.hProcess, 99);
    Fail("%s has not ended in time: it hangs", what);
  }
  DWORD status = 0;
  GetExitCodeProcess(child->process.hProcess, &status);
  if (child->reader != NULL) {
    WaitForSingleObject(child->reader, 10000);
    CloseHandle(child->reader);
    CloseHandle(child->output);
  }
  CloseHandle(child->process.hThread);
  CloseHandle(child->process.hProcess);
  return status;
}

typedef struct Threads {
  DWORD ids[1024];
  int count;
} Threads;

/* The threads of this process now. */
static void TakeThreads(Threads* threads) {
  threads->count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  CHECK(snapshot != INVALID_HANDLE_VALUE, "CreateToolhelp32Snapshot failed (%lu)", GetLastError());
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId() && threads->count < 1024) {
      threads->ids[threads->count++] = entry.th32ThreadID;
    }
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
}

/* The number of threads in `now` that `before` did not have. */
static int NewThreads(const Threads* before, const Threads* now) {
  int added = 0;
  for (int i = 0; i < now->count; ++i) {
    int known = 0;
    for (int j = 0; j < before->count && !known; ++j) known = before->ids[j] == now->ids[i];
    added += !known;
  }
  return added;
}

/* ------------------------------------------------------------ cases */

/* What QX_init tells a host on a machine with nothing plugged: the hot-plug
 * listener's start, which registers its window class the first time, then
 * the walk. */
static const Expected kStartUp[] = {
    {14, "", "Start => Init"},
    {14, "", "Start => Thread: listenOnUsb"},
    {14, "", "CreateWindow"},
    {14, "", "Get all event message"},
    {14, "", "Start => FindAlreadyConnectedDevice!"},
    {14, "", "End => FindAlreadyConnectedDevice!"},
    {13, "", "End_Init"},
    {14, "", "End => Init"},
};
enum { kStartUpEvents = sizeof kStartUp / sizeof kStartUp[0] };
/* A later start of the same load finds its class registered. */
static const Expected kRestart[] = {
    {14, "", "Start => Init"},
    {14, "", "Start => Thread: listenOnUsb"},
    {14, "", "Get all event message"},
    {14, "", "Start => FindAlreadyConnectedDevice!"},
    {14, "", "End => FindAlreadyConnectedDevice!"},
    {13, "", "End_Init"},
    {14, "", "End => Init"},
};
enum { kRestartEvents = sizeof kRestart / sizeof kRestart[0] };

static int CaseVersion(void) {
  Library lib = LoadQx();
  /* Twice: each call hands the host a string of its own. */
  for (int i = 0; i < 2; ++i) {
    BSTR version = lib.version();
    CHECK(version != NULL, "QX_getDLLVersion gave no string");
    char text[32];
    Narrow(version, text, sizeof text);
    CHECK(SysStringLen(version) == 5 && SysStringByteLen(version) == 10,
          "QX_getDLLVersion gave %u units (\"%s\"), not 5", SysStringLen(version), text);
    CHECK(memcmp(version, L"v2.03", sizeof(L"v2.03")) == 0, "QX_getDLLVersion gave \"%s\", not \"v2.03\"", text);
    SysFreeString(version);
  }
  Unload(&lib);
  return 0;
}

/* Start-up and shut-down with no instrument, then a restart, then a second
 * QX_init while started, which only says so. */
static void StartStopRounds(Library* lib) {
  static const Expected kAgain[] = {{14, "", "Start => Init"}, {14, "", "End => Init"}};
  for (int round = 0; round < 2; ++round) {
    ClearEvents();
    Init(lib, 0);
    if (round == 0) {
      ExpectEvents(kStartUp, kStartUpEvents, "QX_init");
    } else {
      ExpectEvents(kRestart, kRestartEvents, "QX_init after QX_quit");
    }
    CHECK(lib->count() == 0, "QX_init listed %u devices with nothing plugged", lib->count());
    if (round == 1) {
      ClearEvents();
      Init(lib, 1);
      ExpectEvents(kAgain, 2, "a second QX_init");
    }
    Quit(lib, 10000);
  }
}

static int CaseStartStop(void) {
  Bench bench = LoadBench();
  Library lib = LoadQx();
  StartStopRounds(&lib);
  CHECK(bench.openHandles() == 0, "%u driver handles left open", bench.openHandles());
  Unload(&lib);
  return 0;
}

static const char kDriverMissing[] = "FTDI driver ftd2xx.dll not loaded, no FTDI device will be found: ";

/* Run by CaseNoDriver with its output collected. */
static int CaseNoDriverChild(void) {
  Library lib = LoadQx();
  StartStopRounds(&lib);
  CHECK(GetModuleHandleW(L"ftd2xx.dll") == NULL, "an ftd2xx.dll was loaded");
  Unload(&lib);
  return 0;
}

static int CaseNoDriver(void) {
  CHECK(!BesideProgram(L"ftd2xx.dll"), "this case runs where no ftd2xx.dll lies beside the program");
  Child child;
  StartChild(&child, "no_driver_child", 1);
  const DWORD status = FinishChild(&child, GetTickCount64() + 60000, "the process without a driver");
  fputs(child.text, stdout);
  CHECK(status == 0, "the process without a driver ended with status 0x%lx", (unsigned long)status);
  /* Two starts, one line. */
  int lines = 0;
  for (const char* at = child.text; (at = strstr(at, kDriverMissing)) != NULL; at += sizeof kDriverMissing - 1) {
    CHECK(at == child.text || at[-1] == '\n', "the missing driver's line does not start a line");
    ++lines;
  }
  CHECK(lines == 1, "the missing driver was told %d times, not once", lines);
  return 0;
}

/* Two instruments on FTDI cables, identified at start-up and asked for a
 * reading each, with "," as the decimal separator. */
static int CaseReadings(void) {
  Bench bench = LoadBench();
  Plug(&bench, "A1", 3, QXBENCH_INSTRUMENT, "QX-ZU7\r", "12.345");
  Plug(&bench, "B2", 4, QXBENCH_INSTRUMENT, "+12.345\r", "-0.5");
  Library lib = LoadQx();
  Init(&lib, 1);
  static const Expected kInit[] = {
      {14, "", "Start => Init"},
      {14, "", "Start => Thread: listenOnUsb"},
      {14, "", "CreateWindow"},
      {14, "", "Get all event message"},
      {14, "", "Start => FindAlreadyConnectedDevice!"},
      {14, "", "End => FindAlreadyConnectedDevice!"},
      {14, "A1", NULL},
      {0, "A1", "Found USB device"},
      {0, "A1", "USB device connected!"},
      {2, "A1", "A1 is a Quivex instrument with id ZU7"},
      {14, "B2", NULL},
      {0, "B2", "Found USB device"},
      {0, "B2", "USB device connected!"},
      {2, "B2", "B2 is a Quivex instrument without id"},
      {13, "", "End_Init"},
      {14, "", "End => Init"},
  };
  ExpectEvents(kInit, sizeof kInit / sizeof kInit[0], "QX_init with two instruments");
  CHECK(lib.count() == 2, "%u devices listed, not 2", lib.count());
  ExpectDevice(&lib, 0, 0, 0, "A1", "ZU7 on USB Serial Converter (COM3)");
  ExpectDevice(&lib, 1, 1, 0, "B2", "Quivex on USB Serial Converter (COM4)");

  /* The modem-line calls, taken from the driver by number, reached the chip
   * as themselves. */
  char calls[65536];
  CHECK(bench.calls("A1", calls, sizeof calls) > 0, "no calls on A1");
  CHECK(strstr(calls, "FT_ModemLine13 FT_ModemLine10 FT_SetBaudRate") != NULL,
        "the modem-line calls did not reach A1 in order: %s", calls);

  static const struct {
    const char* serial;
    uint32_t number;
    const char* reading;
  } kAsk[] = {{"A1", 0, "12,345"}, {"B2", 1, "-0,5"}};
  for (int i = 0; i < 2; ++i) {
    const int from = EventCount();
    const long long signalled = bench.eventsSet(kAsk[i].serial);
    CHECK(Send(&lib, kAsk[i].number, L"?"), "QX_sendCmd(\"?\") to %s failed", kAsk[i].serial);
    const int at = WaitEvent(from, 1, kAsk[i].serial, 10000);
    if (at < 0) PrintEvents("received");
    CHECK(at >= 0, "no reading from %s within 10 s", kAsk[i].serial);
    char reading[512];
    MessageOf(at, reading, sizeof reading);
    CHECK(strcmp(reading, kAsk[i].reading) == 0, "%s's reading is \"%s\", not \"%s\"", kAsk[i].serial, reading,
          kAsk[i].reading);
    /* The reply reached the library through its own event, set by the
     * driver as the system's; the library's loop would also find it by its
     * one-second look without one. */
    CHECK(bench.eventsSet(kAsk[i].serial) > signalled, "the reply from %s did not set the library's event",
          kAsk[i].serial);
    char written[4096];
    const int n = bench.written(kAsk[i].serial, written, sizeof written);
    CHECK(n >= 2 && strcmp(written + n - 2, "?\r") == 0, "the library's last write to %s was not \"?\\r\"",
          kAsk[i].serial);
  }

  Quit(&lib, 10000);
  CHECK(lib.count() == 0, "devices are still listed after QX_quit");
  CHECK(bench.isOpen("A1") == 0 && bench.isOpen("B2") == 0, "QX_quit left a chip open");
  CHECK(bench.openHandles() == 0, "%u driver handles left open", bench.openHandles());
  Unload(&lib);
  bench.reset();
  return 0;
}

/* The hot-plug listener's hidden window, registered with the system for
 * device notifications while the library runs: QX_quit ends it at once,
 * without waiting for the listener's one-second timer, and unloading the
 * library takes its window class away with the code of its procedure. */
/* Other cases' processes have listener windows of their own. */
static HWND OwnListenerWindow(void) {
  HWND window = NULL;
  while ((window = FindWindowExW(NULL, window, L"UNKNOWN_CLASS", NULL)) != NULL) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return NULL;
}

static int CaseListener(void) {
  Library lib = LoadQx();
  Init(&lib, 0);
  CHECK(OwnListenerWindow() != NULL, "the listener's window is not there");
  Quit(&lib, 900);
  CHECK(OwnListenerWindow() == NULL, "the listener's window outlived QX_quit");
  WNDCLASSEXW windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.cbSize = sizeof windowClass;
  CHECK(GetClassInfoExW(GetModuleHandleW(NULL), L"UNKNOWN_CLASS", &windowClass),
        "the window class went before the library");
  Unload(&lib);
  CHECK(!GetClassInfoExW(GetModuleHandleW(NULL), L"UNKNOWN_CLASS", &windowClass),
        "the window class outlived the library");
  return 0;
}

enum { kUnloadProcesses = 20, kUnloadCycles = 2, kWatchdogMs = 10000 };

/* A host that unloads the library right after QX_quit, while an
 * instrument that never answers still has its 10 s check pending: nothing
 * of the library may be left to run once it is gone. Twice, as a host that
 * starts a second session; then it waits out the check, which a thread
 * left behind would wake for into unloaded code. */
static int CaseUnloadChild(void) {
  Bench bench = LoadBench();
  Plug(&bench, "A1", 3, QXBENCH_SILENT, NULL, NULL);
  /* The system starts threads of its own for a process's first window and
   * its first device notification, which belong to the process and stay,
   * not to the library's hot-plug window: this host has had both before. */
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, NULL, NULL, GetModuleHandleW(NULL), NULL);
  CHECK(window != NULL, "no window could be made (%lu)", GetLastError());
  DEV_BROADCAST_DEVICEINTERFACE_W filter;
  memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  static const GUID kUsbDevices = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  filter.dbcc_classguid = kUsbDevices;
  HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  CHECK(notification != NULL, "no device notification could be registered (%lu)", GetLastError());
  UnregisterDeviceNotification(notification);
  DestroyWindow(window);
  Threads before;
  Threads after;
  TakeThreads(&before);
  ULONGLONG checkStarted = 0;
  for (int cycle = 0; cycle < kUnloadCycles; ++cycle) {
    Library lib = LoadQx();
    ClearEvents();
    checkStarted = GetTickCount64();
    Init(&lib, 0);
    CHECK(lib.count() == 1, "cycle %d: the silent instrument was not listed", cycle);
    CHECK(WaitEvent(0, 2, "A1", 0) < 0, "cycle %d: the silent instrument was identified", cycle);
    /* Well before the check runs out: QX_quit ends it, it does not wait for it. */
    Quit(&lib, 5000);
    CHECK(bench.openHandles() == 0, "cycle %d: QX_quit left a driver handle open", cycle);
    Unload(&lib);
    TakeThreads(&after);
    CHECK(NewThreads(&before, &after) == 0, "cycle %d: %d thread(s) started while the library was loaded are alive",
          cycle, NewThreads(&before, &after));
  }
  const ULONGLONG due = checkStarted + kWatchdogMs + 500;
  const ULONGLONG now = GetTickCount64();
  if (now < due) Sleep((DWORD)(due - now));
  bench.reset();
  return 0;
}

static int CaseUnload(void) {
  static Child children[kUnloadProcesses];
  for (int i = 0; i < kUnloadProcesses; ++i) StartChild(&children[i], "unload_child", 0);
  const ULONGLONG deadline = GetTickCount64() + 120000;
  int failed = 0;
  for (int i = 0; i < kUnloadProcesses; ++i) {
    char what[64];
    snprintf(what, sizeof what, "unloading process %d", i);
    const DWORD status = FinishChild(&children[i], deadline, what);
    if (status != 0) {
      fprintf(stderr, "unloading process %d ended with status 0x%lx\n", i, (unsigned long)status);
      ++failed;
    }
  }
  CHECK(failed == 0, "%d of %d unloading processes failed", failed, kUnloadProcesses);
  return 0;
}

/* Hosts that let go of the library while it is still started, with a
 * silent instrument's check pending and an identified instrument read: one
 * that frees it without QX_quit, comes back for it and then quits and frees
 * it, and one that just ends. */
static Library StartTwoInstruments(Bench* bench) {
  *bench = LoadBench();
  Plug(bench, "A1", 3, QXBENCH_SILENT, NULL, NULL);
  Plug(bench, "B2", 4, QXBENCH_INSTRUMENT, "QX-ZU7\r", NULL);
  Library lib = LoadQx();
  Init(&lib, 0);
  CHECK(lib.count() == 2, "%u devices listed, not 2", lib.count());
  CHECK(WaitEvent(0, 2, "B2", 0) >= 0, "B2 was not identified");
  return lib;
}

static int CaseFreeWithoutQuit(void) {
  Bench bench;
  Library lib = StartTwoInstruments(&bench);
  Within(10000, FreeStep, &lib, "FreeLibrary(qxcomm.dll) without QX_quit");
  /* Still started, so still loaded: its threads run its code. */
  CHECK(GetModuleHandleW(L"qxcomm.dll") != NULL, "qxcomm.dll was unloaded while started");
  const int from = EventCount();
  CHECK(Send(&lib, 1, L"?"), "QX_sendCmd after the FreeLibrary failed");
  CHECK(WaitEvent(from, 1, "B2", 10000) >= 0, "no reading after the FreeLibrary");

  lib = LoadQx();
  CHECK(lib.count() == 2, "the library came back with %u devices, not 2", lib.count());
  Quit(&lib, 5000);
  CHECK(bench.openHandles() == 0, "QX_quit left a driver handle open");
  Unload(&lib);
  bench.reset();
  return 0;
}

static int CaseExitWithoutQuitChild(void) {
  Bench bench;
  Library lib = StartTwoInstruments(&bench);
  (void)lib;
  return 0;
}

static int CaseExitWithoutQuit(void) {
  Child child;
  StartChild(&child, "exit_without_quit_child", 0);
  const DWORD status = FinishChild(&child, GetTickCount64() + 60000, "the process that exits while started");
  CHECK(status == 0, "the process that exits while started ended with status 0x%lx", (unsigned long)status);
  return 0;
}

typedef struct Case {
  const char* name;
  int (*run)(void);
} Case;

static const Case kCases[] = {
    {"version", CaseVersion},
    {"start_stop", CaseStartStop},
    {"listener", CaseListener},
    {"no_driver", CaseNoDriver},
    {"no_driver_child", CaseNoDriverChild},
    {"readings", CaseReadings},
    {"unload", CaseUnload},
    {"unload_child", CaseUnloadChild},
    {"free_without_quit", CaseFreeWithoutQuit},
    {"exit_without_quit", CaseExitWithoutQuit},
    {"exit_without_quit_child", CaseExitWithoutQuitChild},
};

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc != 2) {
    fprintf(stderr, "usage: host_test CASE\n");
    return 2;
  }
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) != 0) continue;
    caseName = kCases[i].name;
    StartRecording();
    const int status = kCases[i].run();
    printf("host_test %s: passed\n", caseName);
    return status;
  }
  fprintf(stderr, "host_test: no case named %s\n", argv[1]);
  return 2;
}
