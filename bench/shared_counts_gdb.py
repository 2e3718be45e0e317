"""Run by gdb for bench/shared_counts.py (source it with `source`): counts
the changes of each candidate object's shared reference count while the
driver's worker thread calls.  Not for running by hand."""

import os

import gdb

# On the free-threaded build the shared count follows the thread id (8
# bytes), the padding, mutex and GC bits (4) and the local count (4).
SHARED_OFFSET = 16
# x86-64 has four debug registers, so four objects are watched at a time.
AT_ONCE = 4

CANDIDATES = os.environ["ORVELLE_COUNTS_CANDIDATES"]
RESULTS = os.environ["ORVELLE_COUNTS_RESULTS"]


class Counter(gdb.Breakpoint):
    def __init__(self, address):
        super().__init__(
            f"*(long *){address + SHARED_OFFSET}",
            gdb.BP_WATCHPOINT,
            gdb.WP_WRITE,
            internal=True,
        )
        self.changes = 0

    def stop(self):
        self.changes += 1
        return False


def state_objects():
    """Every object the module's process-wide record points at, by field."""
    found = []

    def walk(value, path):
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_STRUCT:
            for field in kind.fields():
                if field.name and not field.is_base_class:
                    walk(value[field.name], f"{path}.{field.name}")
        elif kind.code == gdb.TYPE_CODE_ARRAY:
            low, high = kind.range()
            for i in range(low, high + 1):
                walk(value[i], f"{path}[{i}]")
        elif kind.code == gdb.TYPE_CODE_PTR and kind.target().strip_typedefs().name in (
            "_object",
            "_typeobject",
        ):
            address = int(value)
            if address:
                found.append((path, address))

    symbol = gdb.lookup_global_symbol(
        "orvelle::freeze::the_state"
    ) or gdb.lookup_static_symbol("orvelle::freeze::the_state")
    walk(symbol.value(), "state")
    return found


class Rounds(gdb.Breakpoint):
    """The driver's worker calls getppid() three times a round: then gdb
    names the round's target, arms its watchpoints, and reads them."""

    def __init__(self):
        super().__init__("getppid", internal=True)
        self.todo = None
        self.phase = 0
        self.counters = []
        self.results = []

    def stop(self):
        if self.todo is None:
            self.todo = rounds()
        target, group = self.todo[0]
        if self.phase == 0:
            with open(RESULTS + ".target", "w") as f:
                f.write(target)
        elif self.phase == 1:
            self.counters = [Counter(address) for _, address in group]
        else:
            for (name, address), counter in zip(group, self.counters):
                self.results.append(f"{target} {name} {address:#x} {counter.changes}\n")
                counter.delete()
            self.counters = []
            self.todo.pop(0)
            if not self.todo:
                with open(RESULTS, "w") as f:
                    f.writelines(self.results)
        self.phase = (self.phase + 1) % 3
        return False


def rounds():
    """(target, up to AT_ONCE (name, address) pairs) for every round."""
    names = {}
    with open(CANDIDATES) as f:
        for line in f:
            target, name, address = line.split()
            names.setdefault(target, []).append((name, int(address)))
    state = state_objects()
    return [
        (target, group)
        for target, objects in names.items()
        for group in chunks(objects + state)
    ]


def chunks(objects):
    seen, unique = set(), []
    for name, address in objects:
        if address not in seen:
            seen.add(address)
            unique.append((name, address))
    return [unique[i : i + AT_ONCE] for i in range(0, len(unique), AT_ONCE)]


gdb.execute("set pagination off")
gdb.execute("set breakpoint pending on")
gdb.execute("set can-use-hw-watchpoints 1")
Rounds()
