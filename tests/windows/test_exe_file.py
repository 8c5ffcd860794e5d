"""scanlog.exe is a 32-bit console program that starts on a bare Windows:
every DLL it imports comes with the system."""
import os
import re
import subprocess
import sys
import unittest

EXE = os.environ.get("SCANLOG_EXE", "")
OBJDUMP = os.environ.get("OBJDUMP", "i686-w64-mingw32-objdump")
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll",
               "ole32.dll", "ws2_32.dll", "gdi32.dll"}

# Every function the exe may import, per DLL, with why Windows XP SP3 has
# it: the "minimum supported client" of Microsoft's reference pages
# (learn.microsoft.com, Win32 API and Console reference). A new import
# fails the test until its own page has been read and it is added here.
WINDOWS_XP_IMPORTS = {
    "kernel32.dll": {
        # Console reference: Windows 2000 Professional.
        "FillConsoleOutputCharacterW", "GetConsoleMode", "GetConsoleScreenBufferInfo",
        "GetStdHandle", "ReadConsoleInputW", "SetConsoleCursorPosition", "SetConsoleMode",
        "SetConsoleTitleA", "GetConsoleTitleW", "SetConsoleTitleW", "WriteConsoleW",
        "PeekConsoleInputW", "SetConsoleCtrlHandler",
        # The key that wakes the loop's wait after Ctrl+C: Windows 2000
        # Professional; the end after the last look (processthreadsapi.h):
        # Windows XP.
        "WriteConsoleInputW", "ExitProcess",
        # Whether keys or piped bytes wait (synchapi.h, namedpipeapi.h):
        # WaitForSingleObject Windows XP, PeekNamedPipe Windows 2000.
        "WaitForSingleObject", "PeekNamedPipe",
        # The working folder for the window's title (processenv.h): Windows XP.
        "GetCurrentDirectoryA",
        # Files (fileapi.h, handleapi.h): Windows XP; CloseHandle Windows 2000.
        # GetFileSizeEx and SetFilePointerEx are the newest, Windows XP.
        "CloseHandle", "CreateFileA", "FlushFileBuffers", "GetFileSizeEx", "GetFileType",
        "ReadFile", "SetEndOfFile", "SetFilePointerEx", "WriteFile",
        # The lock every station takes, and which file is open: Windows XP.
        "LockFileEx", "UnlockFileEx", "GetFileInformationByHandle",
        # Code pages (stringapiset.h): Windows 2000 Professional.
        "MultiByteToWideChar", "WideCharToMultiByte",
        # Time and waiting: GetLocalTime and GetTickCount Windows 2000,
        # Sleep Windows XP.
        "GetLocalTime", "GetTickCount", "Sleep",
        # The mingw-w64 start-up code and its static runtimes (synchapi.h,
        # libloaderapi.h, errhandlingapi.h, processthreadsapi.h, memoryapi.h):
        # Windows XP.
        "DeleteCriticalSection", "EnterCriticalSection", "InitializeCriticalSection",
        "LeaveCriticalSection", "FreeLibrary", "GetModuleHandleA", "GetProcAddress",
        "LoadLibraryA", "GetLastError", "SetLastError", "SetUnhandledExceptionFilter",
        "GetStartupInfoA", "TlsGetValue", "VirtualProtect", "VirtualQuery",
        # The system log line's error text (winbase.h): Windows XP; and what
        # mingw-w64's own snprintf asks of the system (libloaderapi.h,
        # winnls.h): GetModuleHandleW Windows XP, IsDBCSLeadByteEx Windows
        # 2000 Professional.
        "FormatMessageA", "GetModuleHandleW", "IsDBCSLeadByteEx",
    },
    # The Application event log (winbase.h): Windows 2000 Professional.
    "advapi32.dll": {"RegisterEventSourceW", "ReportEventW", "DeregisterEventSource"},
    # The alert sound, and the system log line for an error without its text
    # (winuser.h): Windows XP and Windows 2000 Professional.
    "user32.dll": {"MessageBeep", "wsprintfA"},
    # The C runtime that comes with Windows: start-up helpers and the few
    # C functions the static runtimes call. Microsoft's CRT reference gives
    # no Windows versions; all of these are exports of Windows XP's own
    # msvcrt.dll.
    "msvcrt.dll": {
        "__getmainargs", "__initenv", "__p__acmdln", "__p__commode", "__p__fmode",
        "__set_app_type", "__setusermatherr", "_amsg_exit", "_cexit", "_initterm", "_iob",
        "_onexit", "abort", "calloc", "exit", "ferror", "fflush", "fprintf", "free", "fwrite",
        "malloc", "memcmp", "memcpy", "memmove", "signal", "strcmp", "strlen", "strncmp",
        "vfprintf",
        # mingw-w64's snprintf, for the system log's lines: its locale,
        # its wide strings and errno.
        "__mb_cur_max", "_errno", "atoi", "fputc", "localeconv", "memset", "setlocale",
        "strchr", "strerror", "wcslen",
        # The kept lines' search for a line end.
        "memchr",
    },
}


def imports(private_headers):
    """{dll: [function or "ordinal N"]} from objdump -p's import tables."""
    found = {}
    dll = None
    for line in private_headers.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            dll = found.setdefault(named.group(1).lower(), [])
            continue
        if dll is None:
            continue
        entry = re.match(r"\t[0-9a-f]+\t\s*(\d+)\s+(\S+)\s*$", line)
        by_ordinal = re.match(r"\t[0-9a-f]+\t\s*(\d+)\s*$", line)
        if entry:
            dll.append(entry.group(2))
        elif by_ordinal:
            dll.append("ordinal " + by_ordinal.group(1))
        elif not line.strip() or not line.startswith("\t"):
            dll = None
    return found


def objdump(*options):
    return subprocess.run([OBJDUMP] + list(options) + [EXE], stdout=subprocess.PIPE,
                          check=True).stdout.decode()


class ExeFileCase(unittest.TestCase):
    def test_is_a_32_bit_intel_console_program(self):
        headers = objdump("-f")
        self.assertIn("file format pei-i386", headers)
        self.assertIn("architecture: i386,", headers)
        private = objdump("-p")
        self.assertIn("(PE32)", private)
        self.assertRegex(private, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        # Windows XP's version or older: nothing asks for a newer system.
        major = int(re.search(r"MajorSubsystemVersion\s+(\d+)", private).group(1))
        self.assertLessEqual(major, 5)

    def test_imports_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", objdump("-p"))}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(imported - SYSTEM_DLLS, set())
        for runtime in ("libstdc++", "libgcc", "winpthread"):
            self.assertFalse([name for name in imported if runtime in name], runtime)

    def test_imports_only_functions_windows_xp_sp3_has(self):
        found = imports(objdump("-p"))
        self.assertIn("ReadConsoleInputW", found.get("kernel32.dll", []))
        unknown = {dll: sorted(set(functions) - WINDOWS_XP_IMPORTS.get(dll, set()))
                   for dll, functions in found.items()}
        self.assertEqual({dll: names for dll, names in unknown.items() if names}, {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
