// orrenta-windows-sample-game: the program inside the devstore's Windows sample game (Lantern
// Keep), a 64-bit Windows program that the launcher starts through Wine. Like the native
// sample game it reads game.json and auth_token.txt from its working folder and never shows
// or records the token; it shows the title and version in a message box.
//
// For tests: ORRENTA_SAMPLE_GAME_REPORT names a file to which one JSON line per run is
// appended (title, version, arguments, working folder, whether a token came and its SHA-256),
// in the native sample game's layout; paths are the ones this program sees (Wine's "Z:\...").
// ORRENTA_SAMPLE_GAME_QUIT=1 makes it exit right after writing that line, before any window.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <shellapi.h>
#include <stdlib.h>
#include <string.h>

// Files of the game folder are read whole up to this size; a larger one counts as missing.
#define MAX_INPUT_BYTES (64 * 1024)
// Nesting that game.json may use before it counts as unreadable.
#define MAX_JSON_DEPTH 32

// A growing byte string; `data` stays NUL-terminated. Allocation failures end the program.
typedef struct {
    char* data;
    size_t len;
    size_t cap;
} Text;

static void text_append(Text* t, const char* bytes, size_t n) {
    if (t->len + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap : 64;
        while (cap < t->len + n + 1) cap *= 2;
        char* grown = (char*)realloc(t->data, cap);
        if (!grown) ExitProcess(4);
        t->data = grown;
        t->cap = cap;
    }
    memcpy(t->data + t->len, bytes, n);
    t->len += n;
    t->data[t->len] = '\0';
}

static void text_add(Text* t, const char* s) { text_append(t, s, strlen(s)); }
static void text_char(Text* t, char c) { text_append(t, &c, 1); }

static void text_set(Text* t, const char* s) {
    t->len = 0;
    text_add(t, s);
}

// UTF-8 of a UTF-16 string.
static void text_add_wide(Text* t, const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    if (n <= 1) {
        text_add(t, "");
        return;
    }
    char* bytes = (char*)malloc((size_t)n);
    if (!bytes) ExitProcess(4);
    WideCharToMultiByte(CP_UTF8, 0, w, -1, bytes, n, NULL, NULL);
    text_append(t, bytes, (size_t)n - 1);
    free(bytes);
}

// UTF-16 of a UTF-8 string; free() the result.
static wchar_t* wide_of(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, NULL, 0);
    wchar_t* w = (wchar_t*)calloc(n > 0 ? (size_t)n : 1, sizeof(wchar_t));
    if (!w) ExitProcess(4);
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n);
    return w;
}

// The whole file `name` (relative to the working folder) when it can be read and is no larger
// than MAX_INPUT_BYTES.
static BOOL read_small_file(const wchar_t* name, Text* out) {
    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL ok = TRUE;
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, NULL)) {
            ok = FALSE;
            break;
        }
        if (got == 0) break;
        if (out->len + got > MAX_INPUT_BYTES) {
            ok = FALSE;
            break;
        }
        text_append(out, chunk, got);
    }
    CloseHandle(file);
    return ok;
}

// --- game.json: just enough JSON to take two strings from the top-level object ---

typedef struct {
    const char* p;
    const char* end;
} Cursor;

static void skip_space(Cursor* c) {
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) {
        ++c->p;
    }
}

static int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

static BOOL read_hex4(Cursor* c, unsigned* value) {
    if (c->end - c->p < 4) return FALSE;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(c->p[i]);
        if (d < 0) return FALSE;
        *value = *value * 16 + (unsigned)d;
    }
    c->p += 4;
    return TRUE;
}

static void add_utf8(Text* t, unsigned cp) {
    if (cp < 0x80) {
        text_char(t, (char)cp);
    } else if (cp < 0x800) {
        text_char(t, (char)(0xc0 | (cp >> 6)));
        text_char(t, (char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        text_char(t, (char)(0xe0 | (cp >> 12)));
        text_char(t, (char)(0x80 | ((cp >> 6) & 0x3f)));
        text_char(t, (char)(0x80 | (cp & 0x3f)));
    } else {
        text_char(t, (char)(0xf0 | (cp >> 18)));
        text_char(t, (char)(0x80 | ((cp >> 12) & 0x3f)));
        text_char(t, (char)(0x80 | ((cp >> 6) & 0x3f)));
        text_char(t, (char)(0x80 | (cp & 0x3f)));
    }
}

// A JSON string at the cursor, decoded into `out` (when given).
static BOOL parse_string(Cursor* c, Text* out) {
    if (c->p >= c->end || *c->p != '"') return FALSE;
    ++c->p;
    while (c->p < c->end) {
        const char ch = *c->p++;
        if (ch == '"') return TRUE;
        if ((unsigned char)ch < 0x20) return FALSE;
        if (ch != '\\') {
            if (out) text_char(out, ch);
            continue;
        }
        if (c->p >= c->end) return FALSE;
        const char esc = *c->p++;
        static const char escapes[] = "\"\\/bfnrt";
        static const char meanings[] = "\"\\/\b\f\n\r\t";
        const char* simple = esc != '\0' ? strchr(escapes, esc) : NULL;
        unsigned cp = 0;
        if (simple) {
            cp = (unsigned char)meanings[simple - escapes];
        } else if (esc == 'u') {
            if (!read_hex4(c, &cp)) return FALSE;
            if (cp >= 0xd800 && cp < 0xdc00) {  // a high surrogate needs its low half
                unsigned low = 0;
                if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u') return FALSE;
                c->p += 2;
                if (!read_hex4(c, &low) || low < 0xdc00 || low >= 0xe000) return FALSE;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp < 0xe000) {
                return FALSE;
            }
        } else {
            return FALSE;
        }
        if (out) add_utf8(out, cp);
    }
    return FALSE;
}

static BOOL skip_value(Cursor* c, int depth);

static BOOL skip_container(Cursor* c, int depth, char close) {
    if (depth >= MAX_JSON_DEPTH) return FALSE;
    ++c->p;  // the opening bracket
    skip_space(c);
    if (c->p < c->end && *c->p == close) {
        ++c->p;
        return TRUE;
    }
    for (;;) {
        if (close == '}') {
            if (!parse_string(c, NULL)) return FALSE;
            skip_space(c);
            if (c->p >= c->end || *c->p != ':') return FALSE;
            ++c->p;
        }
        if (!skip_value(c, depth + 1)) return FALSE;
        skip_space(c);
        if (c->p >= c->end) return FALSE;
        const char ch = *c->p++;
        if (ch == close) return TRUE;
        if (ch != ',') return FALSE;
        skip_space(c);
    }
}

static BOOL skip_value(Cursor* c, int depth) {
    skip_space(c);
    if (c->p >= c->end) return FALSE;
    const char ch = *c->p;
    if (ch == '"') return parse_string(c, NULL);
    if (ch == '{') return skip_container(c, depth, '}');
    if (ch == '[') return skip_container(c, depth, ']');
    // Numbers, true, false, null: their characters, checked no further.
    const char* start = c->p;
    while (c->p < c->end && *c->p != '\0' && strchr("+-.0123456789eEtruefalsn", *c->p)) ++c->p;
    return c->p > start;
}

// "title" and "version" of a top-level object, when they are strings; the rest is skipped.
// FALSE when the text is not such an object (both stay as they were).
static BOOL read_game_info(const Text* json, Text* title, Text* version) {
    Cursor c = {json->data, json->data + json->len};
    Text found_title = {0}, found_version = {0}, key = {0};
    BOOL has_title = FALSE, has_version = FALSE, ok = FALSE;
    skip_space(&c);
    if (c.p >= c.end || *c.p != '{') goto done;
    ++c.p;
    skip_space(&c);
    if (c.p < c.end && *c.p == '}') {
        ok = TRUE;
        goto done;
    }
    for (;;) {
        key.len = 0;
        text_add(&key, "");
        if (!parse_string(&c, &key)) goto done;
        skip_space(&c);
        if (c.p >= c.end || *c.p != ':') goto done;
        ++c.p;
        skip_space(&c);
        Text* wanted = NULL;
        BOOL* flag = NULL;
        if (c.p < c.end && *c.p == '"') {
            if (strcmp(key.data, "title") == 0) wanted = &found_title, flag = &has_title;
            if (strcmp(key.data, "version") == 0) wanted = &found_version, flag = &has_version;
        }
        if (wanted) {
            wanted->len = 0;
            text_add(wanted, "");
            if (!parse_string(&c, wanted)) goto done;
            *flag = TRUE;
        } else if (!skip_value(&c, 1)) {
            goto done;
        }
        skip_space(&c);
        if (c.p >= c.end) goto done;
        const char ch = *c.p++;
        if (ch == '}') break;
        if (ch != ',') goto done;
        skip_space(&c);
    }
    ok = TRUE;
    if (has_title) text_set(title, found_title.data);
    if (has_version) text_set(version, found_version.data);
done:
    free(found_title.data);
    free(found_version.data);
    free(key.data);
    return ok;
}

// --- the report ---

static void add_json_string(Text* t, const char* s) {
    static const char digits[] = "0123456789abcdef";
    text_char(t, '"');
    for (; *s; ++s) {
        const unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') {
            text_char(t, '\\');
            text_char(t, (char)ch);
        } else if (ch < 0x20) {
            char esc[6] = {'\\', 'u', '0', '0', digits[ch >> 4], digits[ch & 15]};
            text_append(t, esc, sizeof esc);
        } else {
            text_char(t, (char)ch);
        }
    }
    text_char(t, '"');
}

static void add_json_wide(Text* t, const wchar_t* w) {
    Text utf8 = {0};
    text_add_wide(&utf8, w);
    add_json_string(t, utf8.data);
    free(utf8.data);
}

// Lower-case hex SHA-256 of `data` through Windows' CNG; empty when that fails.
static void sha256_hex(const Text* data, Text* hex) {
    static const char digits[] = "0123456789abcdef";
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    UCHAR digest[32];
    BOOL ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) == 0 &&
              BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) == 0 &&
              BCryptHashData(hash, (PUCHAR)data->data, (ULONG)data->len, 0) == 0 &&
              BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    text_add(hex, "");
    if (!ok) return;
    for (size_t i = 0; i < sizeof digest; ++i) {
        text_char(hex, digits[digest[i] >> 4]);
        text_char(hex, digits[digest[i] & 15]);
    }
}

// The value of an environment variable; free() the result. NULL when it is not set.
static wchar_t* environment(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, NULL, 0);
    if (n == 0) return NULL;
    wchar_t* value = (wchar_t*)calloc(n, sizeof(wchar_t));
    if (!value) ExitProcess(4);
    if (GetEnvironmentVariableW(name, value, n) >= n) value[0] = L'\0';
    return value;
}

typedef WCHAR*(CDECL* UnixToDos)(const char*);

// Tests name the report by its Linux path; under Wine that becomes the matching Windows path.
// Elsewhere, or for a Windows path, the name is used as it is. free() the result.
static wchar_t* report_file_name(const wchar_t* name) {
    if (name[0] == L'/') {
        const UnixToDos to_dos = (UnixToDos)(void*)GetProcAddress(GetModuleHandleW(L"kernel32"),
                                                                  "wine_get_dos_file_name");
        if (to_dos) {
            Text unix_name = {0};
            text_add_wide(&unix_name, name);
            WCHAR* dos = to_dos(unix_name.data);
            free(unix_name.data);
            if (dos) {
                wchar_t* copy = _wcsdup(dos);
                HeapFree(GetProcessHeap(), 0, dos);
                if (copy) return copy;
            }
        }
    }
    return _wcsdup(name);
}

// Appends `line` with one write, so that runs started together do not mix their lines.
static BOOL append_line(const wchar_t* path, const Text* line) {
    wchar_t* name = report_file_name(path);
    if (!name) return FALSE;
    HANDLE file = CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    free(name);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, line->data, (DWORD)line->len, &written, NULL) && written == line->len;
    return CloseHandle(file) && ok;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
    (void)instance;
    (void)previous;
    (void)command_line;
    (void)show;

    Text title = {0}, version = {0}, info = {0}, token = {0};
    text_set(&title, "Orrenta Sample Game");
    text_set(&version, "");
    if (read_small_file(L"game.json", &info)) read_game_info(&info, &title, &version);
    const BOOL has_token = read_small_file(L"auth_token.txt", &token) && token.len > 0;

    wchar_t* report_path = environment(L"ORRENTA_SAMPLE_GAME_REPORT");
    if (report_path && report_path[0]) {
        Text line = {0};
        text_add(&line, "{\"ran\":true,\"title\":");
        add_json_string(&line, title.data);
        text_add(&line, ",\"version\":");
        add_json_string(&line, version.data);
        // The arguments as this program sees them: Windows splits its one command line.
        text_add(&line, ",\"argv\":[");
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        for (int i = 0; argv && i < argc; ++i) {
            if (i > 0) text_char(&line, ',');
            add_json_wide(&line, argv[i]);
        }
        if (argv) LocalFree(argv);
        text_add(&line, "],\"working_folder\":");
        wchar_t folder[MAX_PATH * 4];
        const DWORD n = GetCurrentDirectoryW(sizeof folder / sizeof folder[0], folder);
        add_json_wide(&line, n > 0 && n < sizeof folder / sizeof folder[0] ? folder : L"");
        text_add(&line, has_token ? ",\"token_received\":true" : ",\"token_received\":false");
        text_add(&line, ",\"token_sha256\":");
        Text sha = {0};
        if (has_token) {
            sha256_hex(&token, &sha);
        } else {
            text_add(&sha, "");
        }
        add_json_string(&line, sha.data);
        text_add(&line, "}\n");
        const BOOL written = append_line(report_path, &line);
        free(sha.data);
        free(line.data);
        if (!written) return 3;
    }
    free(report_path);

    wchar_t* quit = environment(L"ORRENTA_SAMPLE_GAME_QUIT");
    const BOOL quit_now = quit && wcscmp(quit, L"1") == 0;
    free(quit);
    if (quit_now) return 0;

    Text message = {0};
    text_add(&message, title.data);
    if (version.len > 0) {
        text_add(&message, "\nVersion ");
        text_add(&message, version.data);
    }
    text_add(&message, has_token ? "\n\nA sign-in token was received from the launcher."
                                 : "\n\nNo sign-in token was received.");
    wchar_t* text = wide_of(message.data);
    wchar_t* caption = wide_of(title.data);
    MessageBoxW(NULL, text, caption, MB_OK | MB_ICONINFORMATION);
    return 0;
}
