"""One allocation made to fail at a time (_testcapi.set_nomemory), for the
memory-fault tests and for the evidence of why they skip on a
free-threaded build."""


def drain_free_lists():
    # Lists, dicts and small tuples are reused from free lists; holding
    # many of them makes the next ones come from the allocator.
    return (
        [[] for _ in range(200)],
        [{} for _ in range(200)],
        [(i, i, i) for i in range(5000)],
    )


def outcome_with_failing_allocation(call, number):
    """What call() returns or raises while the allocation numbered
    `number` (counted from here) fails, and only that one."""
    import _testcapi

    held = drain_free_lists()
    try:
        _testcapi.set_nomemory(number, number + 1)
        try:
            return call()
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as exc:
        return exc
    finally:
        del held
