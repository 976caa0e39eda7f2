// os2.h - the OS/2 calls (DOSCALLS, PMWIN, PMSHAPI) that tolva2pm and its
// clients use, provided on Linux for 32-bit x86 processes.
//
// Names, types, constants and return codes are OS/2's, so code written for
// OS/2 reads the same here.  What stands behind them:
//
// - Memory.  Gettable shared objects are files "tolva-os2.mem.<address>" in
//   /dev/shm, mapped at the same address in every process that has them; the
//   address is unique on the machine because the file is created exclusively.
//   Every process holding an object (or a semaphore) keeps a shared lock on
//   its file; whoever releases the last lock removes the file, and a process
//   that dies loses its locks, so nothing outlives its last user.  Named
//   shared memory and giveable objects are not provided (rc 87).
// - Tiled memory.  Private memory asked for with OBJ_TILE, the bridge's
//   stack and 16-bit code segments lie below 512 MB; the 64 KB tile at linear
//   address L has the LDT selector ((L >> 16) << 3) | 7, made on demand
//   through modify_ldt.
// - Event semaphores are files "tolva-os2.sem.<handle>" in /dev/shm holding
//   a post count that waiters sleep on with a shared futex.  Named
//   semaphores are not provided (rc 87).
// - Message queues.  Each process has at most one queue, an abstract-socket
//   datagram endpoint named after its process id; a window handle carries the
//   process id of its owner, so any process of the same user may post to it.
//   Messages from other users are dropped.  A frame's client window
//   (FID_CLIENT) is always the next handle after the frame, so
//   WinWindowFromID finds it for frames of other processes too.  There is no
//   display: windows are never shown, and frame controls (creation flags)
//   are not provided.
// - The switch list holds one entry per PM process, made for its first
//   frame; a process sees only its own entry.  The session id is the Linux
//   session id.
// - Modules are shared objects opened with dlopen; a name without '/' is
//   searched as dlopen searches (LD_LIBRARY_PATH is the LIBPATH), also
//   with ".so" appended when it has no extension.  Ordinal n is the export
//   named ORDINAL_<n>.  A module may carry 16-bit code between its exports
//   OS2_CODE16_START and OS2_CODE16_END (at most 64 KB, relative addressing
//   only); loading copies it into a tiled 16-bit code segment, and the
//   address of a procedure inside it is returned as 16:16.
//
// The layer serves single-threaded processes.
#pragma once

#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef ULONG APIRET;
typedef ULONG BOOL;
typedef void* PVOID;
typedef PVOID* PPVOID;
typedef ULONG* PULONG;
typedef char* PSZ;
typedef const char* PCSZ;
typedef char* PCHAR;
typedef ULONG LHANDLE;
typedef LHANDLE HEV;
typedef HEV* PHEV;
typedef LHANDLE HMODULE;
typedef HMODULE* PHMODULE;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HWND;
typedef HWND* PHWND;
typedef LHANDLE HSWITCH;
typedef LHANDLE HPROGRAM;
typedef ULONG PID;
typedef ULONG TID;
typedef PVOID MPARAM;
typedef PVOID MRESULT;
typedef MRESULT (*PFNWP)(HWND, ULONG, MPARAM, MPARAM);
typedef int (*PFN)();

#define NULLHANDLE ((LHANDLE)0)
#define TRUE 1
#define FALSE 0

// Return codes.
enum : APIRET {
  NO_ERROR = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_HANDLE = 6,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INVALID_NAME = 123,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_INVALID_ORDINAL = 182,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_TOO_MANY_OPENS = 291,
  ERROR_TOO_MANY_POSTS = 298,
  ERROR_ALREADY_POSTED = 299,
  ERROR_ALREADY_RESET = 300,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_TIMEOUT = 640,
};

// Memory flags.
enum : ULONG {
  PAG_READ = 0x0001,
  PAG_WRITE = 0x0002,
  PAG_EXECUTE = 0x0004,
  PAG_GUARD = 0x0008,
  PAG_COMMIT = 0x0010,
  OBJ_TILE = 0x0040,
  OBJ_GETTABLE = 0x0100,
  OBJ_GIVEABLE = 0x0200,
  PAG_SHARED = 0x2000,
  PAG_FREE = 0x4000,
  PAG_BASE = 0x10000,
};

// Semaphores.
enum : ULONG {
  DC_SEM_SHARED = 1,
  SEM_INDEFINITE_WAIT = 0xFFFFFFFF,
  SEM_IMMEDIATE_RETURN = 0,
};

// Messages and windows.
enum : ULONG {
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_TIMER = 0x0024,
  WM_CLOSE = 0x0029,
  WM_QUIT = 0x002A,
  WM_USER = 0x1000,
  FID_CLIENT = 0x8008,
  WS_VISIBLE = 0x80000000,
};
#define HWND_DESKTOP ((HWND)1)
#define HWND_OBJECT ((HWND)2)

#define MPFROMLONG(l) ((MPARAM)(uintptr_t)(ULONG)(l))
#define LONGFROMMP(mp) ((ULONG)(uintptr_t)(mp))
#define MRFROMLONG(l) ((MRESULT)(uintptr_t)(ULONG)(l))
#define LONGFROMMR(mr) ((ULONG)(uintptr_t)(mr))

struct QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  ULONG time;
  struct {
    LONG x, y;
  } ptl;
  ULONG reserved;
};
typedef QMSG* PQMSG;

#define MAXNAMEL 60
struct SWCNTRL {
  HWND hwnd;
  HWND hwndIcon;
  HPROGRAM hprog;
  PID idProcess;
  ULONG idSession;
  ULONG uchVisibility;
  ULONG fbJump;
  char szSwtitle[MAXNAMEL + 4];
  ULONG bProgType;
};
typedef SWCNTRL* PSWCNTRL;

struct TIB2 {
  ULONG tib2_ultid;
  ULONG tib2_ulpri;
  ULONG tib2_version;
  USHORT tib2_usMCCount;
  USHORT tib2_fMCForceFlag;
};
struct TIB {
  PVOID tib_pexchain;
  PVOID tib_pstack;
  PVOID tib_pstacklimit;
  TIB2* tib_ptib2;
  ULONG tib_version;
  ULONG tib_ordinal;
};
struct PIB {
  ULONG pib_ulpid;
  ULONG pib_ulppid;
  ULONG pib_hmte;
  PCHAR pib_pchcmd;
  PCHAR pib_pchenv;
  ULONG pib_flstatus;
  ULONG pib_ultype;
};
typedef TIB* PTIB;
typedef PIB* PPIB;

extern "C" {

// DOSCALLS: memory.
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag);
APIRET DosGetSharedMem(PVOID pb, ULONG flag);
APIRET DosFreeMem(PVOID pb);
APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag);

// DOSCALLS: event semaphores.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState);
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);
APIRET DosCloseEventSem(HEV hev);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt);

// DOSCALLS: process and modules.
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);
APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModName, PHMODULE phmod);
APIRET DosFreeModule(HMODULE hmod);
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN* ppfn);

// PMWIN.
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);
BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle,
                      ULONG cbWindowData);
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags,
                        PCSZ pszClientClass, PCSZ pszTitle, ULONG flStyleClient,
                        HMODULE hmod, ULONG idResources, PHWND phwndClient);
BOOL WinDestroyWindow(HWND hwnd);
HWND WinWindowFromID(HWND hwndParent, ULONG id);
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
               ULONG msgFilterLast);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
ULONG WinStartTimer(HAB hab, HWND hwnd, ULONG idTimer, ULONG dtTimeout);
BOOL WinStopTimer(HAB hab, HWND hwnd, ULONG idTimer);

// PMSHAPI.
HSWITCH WinQuerySwitchHandle(HWND hwnd, PID pid);
ULONG WinQuerySwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl);

}  // extern "C"
