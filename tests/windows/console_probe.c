/* console_probe: reads the console of another process for a test that is
 * not attached to that console itself (it runs under wine beside it).
 *
 *   console_probe.exe TARGET OUTPUT REQUEST...
 *
 * TARGET is a process id, or else a piece of the full path of a running
 * program's image (case does not matter), e.g. the name of the folder a
 * test copied scanlog.exe into; exactly one running process must match.
 * The probe leaves its own console, attaches to the target's and answers
 * each REQUEST in order into the file OUTPUT (UTF-8, LF line ends, made
 * anew), written only once every request was answered:
 *
 *   mode     "input 0x%08lx": the mode of the console's input buffer
 *   outmode  "output 0x%08lx": the mode of its active screen buffer
 *   outmode=HEX  sets that mode, as a program run later would find it;
 *            answers nothing
 *   screen   "cursor X Y", then every row of the screen buffer, top
 *            to bottom, with the spaces at its end cut off
 *   title    "title TEXT": the console window's title
 *   list     "pid PID PATH" for each process whose image path matches
 *            TARGET (TARGET not a number; no console needed)
 *
 *   console_probe.exe run OUTPUT PROGRAM [OUTMODE]
 *
 * plays a shell that ignores Ctrl+C and Ctrl+Break, as cmd.exe does, in
 * its own console: it sets the output mode OUTMODE (hex) when given,
 * answers "mode", "outmode" and "title", runs PROGRAM there and
 * waits for it, answers "exit 0x%08lx" with its exit code, then "mode",
 * "outmode", "title" and "screen", as the console was left.
 *
 * Exit status 0 when every request was answered; otherwise 1 (usage, no
 * such process, no console to attach to, unreadable console) or 2 (TARGET
 * matches more than one process), with the reason on standard error, and
 * no OUTPUT written: a test retries until its deadline.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>
#include <wchar.h>

static char* answer;
static size_t answer_length;
static size_t answer_room;

static void add(const char* bytes, size_t count) {
    if (answer_length + count > answer_room) {
        answer_room = (answer_length + count) * 2 + 4096;
        answer = (char*)realloc(answer, answer_room);
        if (!answer) exit(1);
    }
    memcpy(answer + answer_length, bytes, count);
    answer_length += count;
}

static void add_text(const char* text) { add(text, strlen(text)); }

static void add_wide(const wchar_t* units, int count) {
    if (count <= 0) return;
    int room = WideCharToMultiByte(CP_UTF8, 0, units, count, NULL, 0, NULL, NULL);
    char* bytes = (char*)malloc((size_t)room + 1);
    if (!bytes) exit(1);
    WideCharToMultiByte(CP_UTF8, 0, units, count, bytes, room, NULL, NULL);
    add(bytes, (size_t)room);
    free(bytes);
}

static int fail(const char* why, DWORD error) {
    fprintf(stderr, "console_probe: %s (error %lu)\n", why, (unsigned long)error);
    return 1;
}

static int is_number(const char* text) {
    if (!*text) return 0;
    for (; *text; text++)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}

/* Image path of a process, or an empty string. */
static void image_of(DWORD pid, wchar_t* path, DWORD room) {
    path[0] = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return;
    if (!QueryFullProcessImageNameW(process, 0, path, &room)) path[0] = 0;
    CloseHandle(process);
}

static int contains_ignoring_case(const wchar_t* text, const wchar_t* piece) {
    size_t n = wcslen(piece);
    for (; *text; text++)
        if (_wcsnicmp(text, piece, n) == 0) return 1;
    return n == 0;
}

/* Pids whose image path holds `piece`; the count, at most `room` kept. */
static int matching(const char* piece, DWORD* pids, int room, int list) {
    wchar_t wide_piece[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, piece, -1, wide_piece, MAX_PATH);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) continue; /* our own command line holds it */
        wchar_t path[MAX_PATH * 2];
        image_of(entry.th32ProcessID, path, MAX_PATH * 2);
        if (!path[0] || !contains_ignoring_case(path, wide_piece)) continue;
        if (count < room) pids[count] = entry.th32ProcessID;
        count++;
        if (list) {
            char line[64];
            snprintf(line, sizeof line, "pid %lu ", (unsigned long)entry.th32ProcessID);
            add_text(line);
            add_wide(path, (int)wcslen(path));
            add_text("\n");
        }
    }
    CloseHandle(snapshot);
    return count;
}

static HANDLE open_console(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

static int answer_mode(const wchar_t* device, const char* label) {
    HANDLE handle = open_console(device);
    if (handle == INVALID_HANDLE_VALUE) return fail("cannot open the console", GetLastError());
    DWORD mode;
    BOOL got = GetConsoleMode(handle, &mode);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!got) return fail("cannot read the console mode", error);
    char line[64];
    snprintf(line, sizeof line, "%s 0x%08lx\n", label, (unsigned long)mode);
    add_text(line);
    return 0;
}

static int set_output_mode(DWORD mode) {
    HANDLE handle = open_console(L"CONOUT$");
    if (handle == INVALID_HANDLE_VALUE) return fail("cannot open the console", GetLastError());
    BOOL set = SetConsoleMode(handle, mode);
    DWORD error = GetLastError();
    CloseHandle(handle);
    return set ? 0 : fail("cannot set the console mode", error);
}

static int answer_screen(void) {
    HANDLE screen = open_console(L"CONOUT$");
    if (screen == INVALID_HANDLE_VALUE) return fail("cannot open the screen", GetLastError());
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        DWORD error = GetLastError();
        CloseHandle(screen);
        return fail("cannot read the screen's size", error);
    }
    char line[64];
    snprintf(line, sizeof line, "cursor %d %d\n", info.dwCursorPosition.X, info.dwCursorPosition.Y);
    add_text(line);
    int width = info.dwSize.X;
    wchar_t* row = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)(width > 0 ? width : 1));
    if (!row) exit(1);
    for (SHORT y = 0; y < info.dwSize.Y; y++) {
        COORD at = {0, y};
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(screen, row, (DWORD)width, at, &got)) {
            DWORD error = GetLastError();
            CloseHandle(screen);
            free(row);
            return fail("cannot read the screen", error);
        }
        int length = (int)got;
        while (length > 0 && row[length - 1] == L' ') length--;
        add_wide(row, length);
        add_text("\n");
    }
    free(row);
    CloseHandle(screen);
    return 0;
}

static int answer_title(void) {
    wchar_t title[1024];
    DWORD length = GetConsoleTitleW(title, sizeof title / sizeof title[0]);
    if (length == 0 && GetLastError() != 0) return fail("cannot read the title", GetLastError());
    add_text("title ");
    add_wide(title, (int)wcslen(title));
    add_text("\n");
    return 0;
}

static BOOL WINAPI ignore_interrupt(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

static int answer_modes(void) {
    return answer_mode(L"CONIN$", "input") || answer_mode(L"CONOUT$", "output");
}

static int write_answer(const char* output);

/* A handler, not SetConsoleCtrlHandler(NULL, TRUE): that one the program
 * would inherit, and it would ignore Ctrl+C too. */
static int run_as_shell(const char* output, const char* program, const char* output_mode) {
    SetConsoleCtrlHandler(ignore_interrupt, TRUE);
    if (output_mode && set_output_mode((DWORD)strtoul(output_mode, NULL, 16))) return 1;
    if (answer_modes() || answer_title()) return 1;
    char command[MAX_PATH];
    snprintf(command, sizeof command, "%s", program);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return fail("cannot start the program", GetLastError());
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    char line[64];
    snprintf(line, sizeof line, "exit 0x%08lx\n", (unsigned long)code);
    add_text(line);
    if (answer_modes() || answer_title() || answer_screen()) return 1;
    return write_answer(output);
}

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "run") == 0)
        return run_as_shell(argv[2], argv[3], argc == 5 ? argv[4] : NULL);
    if (argc < 4) {
        fprintf(
            stderr,
            "usage: console_probe TARGET OUTPUT mode|outmode|outmode=HEX|screen|title|list...\n");
        return 1;
    }
    const char* target = argv[1];
    const char* output = argv[2];
    int only_list = 1;
    for (int i = 3; i < argc; i++)
        if (strcmp(argv[i], "list") != 0) only_list = 0;

    DWORD pid = 0;
    if (is_number(target)) {
        pid = (DWORD)strtoul(target, NULL, 10);
    } else {
        DWORD pids[8];
        int count = matching(target, pids, 8, 0);
        if (count == 0 && !only_list) return fail("no running process matches", 0);
        if (count > 1 && !only_list) {
            fprintf(stderr, "console_probe: %d processes match\n", count);
            return 2;
        }
        pid = count > 0 ? pids[0] : 0;
    }

    if (!only_list) {
        FreeConsole();
        if (!AttachConsole(pid))
            return fail("cannot attach to the process's console", GetLastError());
    }
    for (int i = 3; i < argc; i++) {
        int failed = 0;
        if (strcmp(argv[i], "mode") == 0) failed = answer_mode(L"CONIN$", "input");
        else if (strcmp(argv[i], "outmode") == 0) failed = answer_mode(L"CONOUT$", "output");
        else if (strncmp(argv[i], "outmode=", 8) == 0)
            failed = set_output_mode((DWORD)strtoul(argv[i] + 8, NULL, 16));
        else if (strcmp(argv[i], "screen") == 0) failed = answer_screen();
        else if (strcmp(argv[i], "title") == 0) failed = answer_title();
        else if (strcmp(argv[i], "list") == 0) {
            if (!is_number(target)) matching(target, NULL, 0, 1);
        } else {
            fprintf(stderr, "console_probe: unknown request %s\n", argv[i]);
            return 1;
        }
        if (failed) return 1;
    }
    if (!only_list) FreeConsole();
    return write_answer(output);
}

static int write_answer(const char* output) {
    HANDLE file = CreateFileA(output, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              NULL);
    if (file == INVALID_HANDLE_VALUE) return fail("cannot make the output file", GetLastError());
    DWORD written = 0;
    BOOL wrote = WriteFile(file, answer ? answer : "", (DWORD)answer_length, &written, NULL);
    CloseHandle(file);
    if (!wrote || written != answer_length) return fail("cannot write the output file", 0);
    return 0;
}
