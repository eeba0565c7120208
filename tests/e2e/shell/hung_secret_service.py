'''A Secret Service for python3-dbusmock that takes every call and never answers

As a keyring waiting on its unlock prompt, or a daemon that hangs: each call of the service's
interface blocks the stand-in, so nothing on the bus name answers again.
'''

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

HANG = 'import time\nwhile True: time.sleep(3600)'


def load(mock, _parameters):
    for name, in_sig, out_sig in [('OpenSession', 'sv', 'vo'), ('SearchItems', 'a{ss}', 'aoao'),
                                  ('Unlock', 'ao', 'aoo'), ('GetSecrets', 'aoo', 'a{o(oayays)}'),
                                  ('CreateItem', 'a{sv}(oayays)b', 'oo'), ('ReadAlias', 's', 'o')]:
        mock.AddMethod(MAIN_IFACE, name, in_sig, out_sig, HANG)
