"""The security text as the PC tool edits it: one section "[1,n]" per user (password lines scrambled
for that user, name, remote connection, the 17 permission lines), then "[2]" and the management
settings. The instrument takes an edited text when it is staged in its security area and applied."""

import time
import zlib

from . import link

ENGINEER = 4
MAX_USERS = 500
MAX_PASSWORD = 20
MAX_NAME = 20
# The permissions in their order on a user's "AP," lines, as the security text names them.
PERMISSIONS = ("AccountDisabled", "EditAllPasswords", "EditOwnPassword", "ChangeAlarmSetpoints", "AlarmAcknowledge",
               "SetClock", "Adjust", "ArchivingControl", "FullConfiguration", "EditAccessPermissions", "BatchControl",
               "Signing", "Authorising", "EditOutputChannelDefault", "ForcePasswordChange", "EnterBatchData",
               "WebServer")
EXTENDED_FROM = 13  # permissions from here are written after "AP,ENUM_AccountDisabled,1,EAP,"
# The user's "RC," line, granted and taken like a permission: FTP logins with the remote password.
REMOTE_CONNECTION = "RemoteConnection"
GRANTABLE = PERMISSIONS + (REMOTE_CONNECTION,)
# A user the tool adds holds what the instrument's own default users start with.
NEW_USER_PERMISSIONS = {"EditOwnPassword"}

# The password-field scrambler's settings: the instrument's defaults.
ALPHABET = "Qm7xK2vR9bLz0TcW4pYa8NfJ1sHd6GuE3iVo5rXkBlMeAwOyCgqZjSh_tD-nPIUF"
TAPS, STEPS = 0xE10A53, 29


def mix(v):
    for _ in range(STEPS):
        v = ((v << 1) & 0xFFFFFF) ^ (TAPS if v & 0x800000 else 0)
    return v


def scramble(password, user):
    block = bytearray(2) + password.encode("latin-1")
    m = len(block)
    for k in range(m):
        block[k] ^= (user >> 8) & 0xFF if k % 2 == 0 else user & 0xFF
    for j in range(2 * m):
        a, b, c = j % m, (j + 1) % m, (j + 2) % m
        v = mix(block[a] << 16 | block[b] << 8 | block[c])
        block[a], block[b], block[c] = v >> 16, (v >> 8) & 0xFF, v & 0xFF
    checksum = zlib.adler32(bytes(block)) & 0xFFFF
    block += bytes([checksum >> 8, checksum & 0xFF])
    out = ""
    for i in range(0, len(block), 3):
        group = block[i : i + 3]
        bits = int.from_bytes(group + bytes(3 - len(group)), "big")
        out += "".join(ALPHABET[(bits >> (18 - 6 * d)) & 0x3F] for d in range(len(group) + 1))
    return out


def permission_line(index, held):
    prefix = "AP," if index < EXTENDED_FROM else "AP,ENUM_AccountDisabled,1,EAP,"
    return f"{prefix}ENUM_{PERMISSIONS[index]},{1 if held else 0}"


def changed_now():
    return "%d" % round(time.time() * 1000)  # whole milliseconds: %g would round off up to 83 minutes


def grantable(name):
    """The grantable name spelt as the security text has it, taken case-blind."""
    for known in GRANTABLE:
        if known.lower() == name.lower():
            return known
    raise ValueError(f"no permission {name!r}: one of {', '.join(GRANTABLE)}")


def checked_password(password):
    if not 1 <= len(password) <= MAX_PASSWORD:
        raise ValueError(f"a password takes 1 to {MAX_PASSWORD} characters")
    if "\n" in password:
        raise ValueError("a password is one line")
    latin1(password, "a password")
    return password


def latin1(text, what):
    """The instrument keeps 8-bit texts."""
    try:
        text.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError(f"{what} takes Latin-1 characters alone") from None


class SecurityText:
    """A security text's lines, edited in place; str() gives the text to stage."""

    def __init__(self, security):
        self.lines = security.split("\n")

    def __str__(self):
        return "\n".join(self.lines)

    def sections(self):
        """The first line of each user's section, in user order."""
        return [i for i, line in enumerate(self.lines) if line.startswith("[1,")]

    def settings(self):
        return next(i for i, line in enumerate(self.lines) if line.startswith("[2]"))

    def span(self, user):
        sections = self.sections()
        if not 0 <= user < len(sections):
            raise ValueError(f"no user {user}")
        end = sections[user + 1] if user + 1 < len(sections) else self.settings()
        return range(sections[user] + 1, end)

    def names(self):
        """The users' names in user order."""
        return [line[3:] for line in self.lines if line.startswith("UN,")]

    def user_number(self, name):
        """The instrument's rule: the last user of that name (names compare exactly)."""
        names = self.names()
        if name not in names:
            raise ValueError(f"no user {name!r}")
        return len(names) - 1 - names[::-1].index(name)

    def field(self, user, key):
        return next((self.lines[i][len(key):] for i in self.span(user) if self.lines[i].startswith(key)), None)

    def set_field(self, user, key, value):
        for i in self.span(user):
            if self.lines[i].startswith(key):
                self.lines[i] = key + value

    def set_password(self, user, password, remote=True):
        """The user's password, and with remote its remote (FTP) password too, changed now."""
        self.set_field(user, "EP,", scramble(checked_password(password), user))
        if remote:
            self.set_field(user, "ER,", scramble(password, user))
        self.set_field(user, "PC,", changed_now())

    def permission(self, user, name):
        if name == REMOTE_CONNECTION:
            return self.field(user, "RC,") == "1"
        index = PERMISSIONS.index(name)
        return any(self.lines[i] == permission_line(index, True) for i in self.span(user))

    def set_permission(self, user, name, held):
        if name == REMOTE_CONNECTION:
            self.set_field(user, "RC,", "1" if held else "0")
            return
        index = PERMISSIONS.index(name)
        for i in self.span(user):
            if self.lines[i] in (permission_line(index, True), permission_line(index, False)):
                self.lines[i] = permission_line(index, held)

    def add_user(self, name, password):
        """Appends a local user with that password (local and remote) and the new user's permissions."""
        if not name or len(name) > MAX_NAME or "\n" in name or name != name.strip():
            raise ValueError(f"a user name takes 1 to {MAX_NAME} characters, without leading or trailing blanks")
        latin1(name, "a user name")
        names = self.names()
        if name in names:
            raise ValueError(f"there is a user {name!r} already")
        user = len(names)
        if user >= MAX_USERS:
            raise ValueError(f"the instrument holds at most {MAX_USERS} users")
        password = checked_password(password)
        section = [f"[1,{user}]", "EP," + scramble(password, user), "ER," + scramble(password, user), "UN," + name,
                   "FN," + name, "DN,", "PC," + changed_now(), "RC,0", "RU,"]
        section += [permission_line(k, p in NEW_USER_PERMISSIONS) for k, p in enumerate(PERMISSIONS)]
        at = self.settings()
        self.lines[at:at] = section
        return user

    def set_setting(self, setting, value):
        prefix = f"ENUM_{setting},"
        self.lines = [prefix + str(value) if line.startswith(prefix) else line for line in self.lines]


def claim(instrument, password):
    """Takes a new instrument out of lockdown; answers (exit code, message)."""
    if not 1 <= len(password) <= MAX_PASSWORD:
        return 2, f"the password takes 1 to {MAX_PASSWORD} characters"
    if instrument.call(104, link.PASS_NOT_SET, count=1) != [1]:
        return 1, "the Engineer has a password already: the instrument is not in lockdown"
    status = instrument.login("Engineer", "")
    if status != 1:
        return 1, f"cannot log in as Engineer with the empty password ({link.LOGIN_RESULTS.get(status, status)})"
    security = SecurityText(instrument.read_security())
    security.set_password(ENGINEER, password, remote=False)
    instrument.write_security(str(security))
    instrument.call(107, link.APPLY_PASSWORD, [1])  # loads the logged-in user's own entry
    for _ in range(40):  # the instrument block shows the lockdown flag at its next cycle
        if instrument.call(104, link.PASS_NOT_SET, count=1) == [0]:
            break
        time.sleep(0.05)
    if instrument.call(104, link.PASS_NOT_SET, count=1) != [0] or instrument.login("Engineer", password) != 1:
        return 1, "the new password was not taken"
    return 0, "the Engineer has a password: the instrument has left lockdown"

