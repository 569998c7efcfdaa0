/* Preloaded into the shell that runs an administrator script: a command the
 * script names by an absolute path under /usr/bin or /bin that does not exist
 * on this system (a tool of the other platform, such as /usr/bin/codesign)
 * runs the shim of the same name from the folder in TANDREL_EXEC_SHIM_DIR
 * instead. Every other exec goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*ExecveFn)(const char*, char* const[], char* const[]);

static const char* ShimFor(const char* path, char* buffer, size_t size)
{
    const char* folder = getenv("TANDREL_EXEC_SHIM_DIR");
    if (path == NULL || folder == NULL || folder[0] == '\0') return NULL;
    const char* name = NULL;
    if (strncmp(path, "/usr/bin/", 9) == 0)
        name = path + 9;
    else if (strncmp(path, "/bin/", 5) == 0)
        name = path + 5;
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL) return NULL;
    if (access(path, F_OK) == 0) return NULL;
    int length = snprintf(buffer, size, "%s/%s", folder, name);
    if (length < 0 || (size_t)length >= size || access(buffer, X_OK) != 0) return NULL;
    return buffer;
}

int execve(const char* path, char* const argv[], char* const envp[])
{
    ExecveFn real = (ExecveFn)dlsym(RTLD_NEXT, "execve");
    char buffer[PATH_MAX];
    const char* shim = ShimFor(path, buffer, sizeof buffer);
    return real(shim != NULL ? shim : path, argv, envp);
}
