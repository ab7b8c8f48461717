/* A whole application that makes one lookup: built against libzupackage,
 * and against the baseline library for comparison. */
#include <stdio.h>

#ifdef STARTUP_BASELINE
int zubench_noop_get(const char *key, char **value);
#define lookup zubench_noop_get
#else
#include <zupackage.h>
#define lookup zu_package_get
#endif

int main(void)
{
    char *value;
    return lookup("KEY_0", &value) ? 0 : 1;
}
