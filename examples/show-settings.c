/* SPDX-License-Identifier: MIT */
/* show-settings: prints the package settings named on its command line.
 *
 * Installed as /usr/local/packages/show-settings/show-settings, it is served
 * from /usr/local/packages/show-settings/package.conf:
 *
 *     $ show-settings TITLE PORT
 *     TITLE=Front door camera
 *     PORT is not set
 */
#include <stdio.h>

#include <zupackage.h>

int main(int argc, char **argv)
{
    int missing = 0;

    for (int i = 1; i < argc; i++) {
        const char *value;
        if (zu_package_get(argv[i], &value)) {
            printf("%s=%s\n", argv[i], value);
        } else {
            printf("%s is not set\n", argv[i]);
            missing = 1;
        }
    }
    return missing;
}
