/* The bench's own entry in the test FTDI driver: the bench's FTDI side built
 * for Windows as ftd2xx.dll, which answers the library's D2XX calls with
 * virtual chips and the instruments behind their cables. A Windows test
 * program loads that DLL itself (LoadLibrary, GetProcAddress by these names)
 * to plug chips and to read back what the library did to them; the library
 * never calls these.
 *
 * Texts are zero-ended bytes. A chip is named by its serial number; only
 * chips on the bus are found. Valid C and C++. */
#ifndef QX_SIM_WINDOWS_BENCH_ENTRY_H
#define QX_SIM_WINDOWS_BENCH_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The firmware at the far end of a chip's cable. */
enum {
  QXBENCH_NO_PEER = 0,    /* nothing answers */
  QXBENCH_INSTRUMENT = 1, /* "?" answered with the reading, "id?" with reply (NULL: never) */
  QXBENCH_SILENT = 2,     /* an instrument that takes every command and sends nothing */
  QXBENCH_MODULE = 3      /* a TQ-LD module: "Mes?" answered with the reading */
};

/* Plugs a chip (description NULL: "USB Serial Converter"; comNumber < 0: no
 * COM port) with its firmware; reading NULL: the firmware's usual one. 1 when
 * plugged; 0 for a missing serial, an unknown kind or a serial already on the
 * bus. */
typedef int (*QXBench_PlugFn)(const char* serial, const char* description, int comNumber, int peerKind,
                              const char* reply, const char* reading);
/* Takes the chip off the bus: 1, or 0 when there is none. */
typedef int (*QXBench_UnplugFn)(const char* serial);
/* The bench clock's speed (1: real time); it times the firmware and the
 * driver's read time-outs, not the library's own pauses. */
typedef void (*QXBench_SetScaleFn)(double factor);
/* Unplugs every chip and ends every firmware thread; the clock runs at real
 * speed again. */
typedef void (*QXBench_ResetFn)(void);
/* Copies what the named chip's text holds into buffer (at most size - 1 bytes
 * and a zero) and returns its full length; -1 when there is no such chip.
 * Written: every byte the library wrote to the chip. Calls: the names of the
 * D2XX calls made on it, in order, one space apart. */
typedef int (*QXBench_WrittenFn)(const char* serial, char* buffer, int size);
typedef int (*QXBench_CallsFn)(const char* serial, char* buffer, int size);
/* 1 while the library holds the chip open, 0 when not, -1 when there is no such chip. */
typedef int (*QXBench_IsOpenFn)(const char* serial);
/* D2XX handles open now, on every chip. */
typedef unsigned (*QXBench_OpenHandlesFn)(void);
/* Times the chip set the event the library gave FT_SetEventNotification
 * (signals the system refused are not counted); -1 when there is no such chip. */
typedef long long (*QXBench_EventsSetFn)(const char* serial);

int QXBench_Plug(const char* serial, const char* description, int comNumber, int peerKind, const char* reply,
                 const char* reading);
int QXBench_Unplug(const char* serial);
void QXBench_SetScale(double factor);
void QXBench_Reset(void);
int QXBench_Written(const char* serial, char* buffer, int size);
int QXBench_Calls(const char* serial, char* buffer, int size);
int QXBench_IsOpen(const char* serial);
unsigned QXBench_OpenHandles(void);
long long QXBench_EventsSet(const char* serial);

#ifdef __cplusplus
}
#endif

#endif /* QX_SIM_WINDOWS_BENCH_ENTRY_H */
