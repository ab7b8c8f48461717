# SPDX-License-Identifier: MIT
# An Ansible module that sets an application's package settings with the
# zupackage command: one locked write, which reports whether it changed
# anything, its diff and the processes it leaves holding old settings.

DOCUMENTATION = r'''
---
module: zupackage
short_description: Set an application's package.conf settings, as libzupackage reads them
description:
  - Sets, removes or replaces the settings of an application's
    C(/usr/local/packages/APP/package.conf) with the C(zupackage) command,
    so that the library reads back exactly what was given, in one atomic
    and durable write under the command's lock.
  - Unlike M(ansible.builtin.lineinfile) or M(community.general.ini_file), it
    follows the library's rules (the first C(=) splits a line, quotes at
    the ends of a value are removed, a key set again replaces the earlier
    one), refuses what no line could hold, and keeps every other line as
    it was.
  - Values reach the command on its standard input, never on a command
    line that other users can read.
  - Supports check mode (the change is shown, nothing written) and diff
    mode (the unified diff of the file).
version_added: "1.0.0"
options:
  app:
    description:
      - The application whose package.conf is changed. Exactly one of I(app)
        and I(file) is given.
    type: str
  file:
    description:
      - A settings file to change instead of an application's.
    type: path
  root:
    description:
      - An image's root directory; I(app)'s file is the one below it, resolved as
        the device would resolve it.
    type: path
  settings:
    description:
      - The keys to set and their values. A value that is not a string is
        written as its text (C(8080) as C("8080")).
    type: dict
    default: {}
  absent:
    description:
      - Keys to remove, in the same write.
    type: list
    elements: str
    default: []
  exact:
    description:
      - Remove every key that I(settings) does not name, in the same write.
    type: bool
    default: false
  hide_values:
    description:
      - Keep the values of I(settings) out of the module's output and logs
        (they are masked wherever they would appear, the diff included), as
        C(no_log) keeps a whole task's.
    type: bool
    default: false
  executable:
    description:
      - The zupackage command to run, if it is not C(zupackage) on the path.
    type: path
author:
  - libzupackage developers
notes:
  - Run as root, the command refuses to follow one user's link or directory
    onto another user's file, and gives up on a file system that does not
    answer within a second.
seealso:
  - name: zupackage(1)
    description: The command's manual page.
'''

EXAMPLES = r'''
- name: Point the camera at its server
  zupackage:
    app: camera
    settings:
      HOST: cam.example.org
      PORT: 8443
  notify: Restart camera

- name: The camera's settings, exactly these and no others, its token unlogged
  zupackage:
    app: camera
    settings:
      HOST: cam.example.org
      TOKEN: "{{ camera_token }}"
    exact: true
    hide_values: true

- name: Drop a setting from an image's application
  zupackage:
    root: /srv/images/rootfs
    app: camera
    absent: [DEBUG]
'''

RETURN = r'''
changed:
  description: Whether the file was (or, in check mode, would be) written.
  returned: always
  type: bool
path:
  description: The file changed, as the command names it.
  returned: always
  type: str
  sample: /usr/local/packages/camera/package.conf
diff:
  description: The change, as diff mode shows it.
  returned: always
  type: dict
  contains:
    prepared:
      description: The unified diff of the file (empty where nothing changes).
      type: str
stale:
  description:
    - The processes that read the file and now hold, or would hold, other
      settings than it gives, as C(zupackage ps --json) lists them.
  returned: always
  type: list
  elements: dict
  sample: [{"pid": 4242, "app": "camera", "state": "stale", "unit": "camera.service", "user_unit": null}]
'''

import json

from ansible.module_utils.basic import AnsibleModule


def as_text(value):
    if isinstance(value, bool):
        raise ValueError('a true or false value: give it as a string ("true", "1", "yes")')
    return value if isinstance(value, str) else str(value)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            app=dict(type='str'),
            file=dict(type='path'),
            root=dict(type='path'),
            settings=dict(type='dict', default={}),
            absent=dict(type='list', elements='str', default=[]),
            exact=dict(type='bool', default=False),
            hide_values=dict(type='bool', default=False),
            executable=dict(type='path'),
        ),
        required_one_of=[('app', 'file')],
        mutually_exclusive=[('app', 'file'), ('file', 'root')],
        supports_check_mode=True,
    )
    p = module.params
    records = b''
    for key, value in p['settings'].items():
        try:
            text = as_text(value)
        except ValueError as e:
            module.fail_json(msg='settings: %s: %s' % (key, e))
        if p['hide_values']:
            module.no_log_values.add(text)
        records += key.encode('utf-8', 'surrogateescape') + b'=' + text.encode('utf-8', 'surrogateescape') + b'\0'
    command = p['executable'] or module.get_bin_path('zupackage', required=True)
    args = [command, 'set', '--json', '--from', '-']
    if module.check_mode:
        args.append('--dry-run')
    if p['exact']:
        args.append('--exact')
    for key in p['absent']:
        args += ['--unset', key]
    if p['file'] is not None:
        args += ['--file', p['file']]
    else:
        if p['root'] is not None:
            args += ['--root', p['root']]
        args += ['--', p['app']]
    rc, out, err = module.run_command(args, data=records, binary_data=True, encoding=None)
    if rc != 0:
        module.fail_json(msg=err.decode('utf-8', 'replace').strip() or 'zupackage set failed', rc=rc)
    report = json.loads(out)

    def text_of(v):
        # The command gives text as JSON strings, and bytes that are not
        # UTF-8 as {"base64": ...}.
        return v if not isinstance(v, dict) else '<bytes: %s>' % v.get('base64', '')

    # The diff as Ansible shows one (--diff): prepared, a unified diff.
    module.exit_json(changed=report['changed'], path=text_of(report['path']),
                     diff=dict(prepared=text_of(report['diff'])), stale=report['stale'])


if __name__ == '__main__':
    main()
