'''A StatusNotifierWatcher stand-in for python3-dbusmock

Keeps the items that register, as "{sender}{object path}" (or the bus name they give), in
RegisteredStatusNotifierItems, and reports a host as registered so that items show themselves.
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierHost', 's', '', '')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
def RegisterStatusNotifierItem(self, service, sender):
    '''An item registers by its object path (on the caller's connection) or by a bus name.'''
    item = sender + service if service.startswith('/') else service
    self.log(f'RegisterStatusNotifierItem {item}')
    items = list(self.Get(MAIN_IFACE, 'RegisteredStatusNotifierItems'))
    if item not in items:
        self.Set(MAIN_IFACE, 'RegisteredStatusNotifierItems', dbus.Array(items + [item], signature='s'))
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [item])
