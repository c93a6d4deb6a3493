"""With a real database and a real chat server, the robot sends a task's reminder at the task's
minute to the assigned user who has a chat address (and to nobody else), keeps answering
commands while the database is down, and sends reminders again once it is back."""

import pytest

from fixtures.chat_user import ChatUser
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import ROBOT_JID, ROBOT_PASSWORD, answer, report
from fixtures.tasks import (add_task, chat, db, minute_text,  # noqa: F401  (fixtures)
                            reminder_text, settle_in_minute, start_reminding_robot, users)

REMINDER_BOUND = 75.0  # a minute boundary and a cycle; only catches a reminder that never comes
QUIET = 3.0  # how long "nothing more arrives" is watched for


@pytest.fixture
def robot(run, chat, db, tmp_path):  # noqa: F811
    return lambda: start_reminding_robot(run, chat, db, tmp_path)


def test_reminder_reaches_the_user_with_an_address_and_survives_a_database_outage(
        robot, users, db, chat):  # noqa: F811
    settle_in_minute()
    due = minute_text()
    add_task(db, 42, "Отчёт", "3,5", due)
    program = robot()
    alice, bob = users["alice"], users["bob"]

    assert answer(alice, program, chat, REMINDER_BOUND)["body"] == reminder_text(due, "Отчёт", 42)
    # Negative checks: bounded watches.
    assert bob.next_stanza(QUIET) is None, "bob has no chat address and gets nothing"
    assert alice.next_stanza(QUIET) is None, "one reminder per task and user"

    db.stop()
    alice.send(ROBOT_JID, "echo still here")
    assert answer(alice, program, chat, 15)["body"] == "still here "
    db.start()

    settle_in_minute()
    later = minute_text(1)
    add_task(db, 43, "После сбоя", "3", later)
    assert answer(alice, program, chat, REMINDER_BOUND + 60)["body"] == \
        reminder_text(later, "После сбоя", 43)
    assert program.alive(), report(program, chat)


def test_the_robot_never_talks_to_itself(robot, users, db, chat):  # noqa: F811
    """A reminder for the robot's own address is reported instead of sent, and messages from
    the robot's own account get no answer: either would make it answer itself for ever."""
    settle_in_minute()
    due = minute_text()
    # Only this test's task is due: earlier tests' reminders could fall in the same minute.
    db.sql("DELETE FROM extra_fields_list WHERE extra_fields_id = 10;"
           "INSERT INTO users (id, firstname, lastname, email) VALUES (9, 'Robot', 'R', 'r@x');"
           "INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
           f"(11, 9, '{ROBOT_JID.capitalize()}');", database=db.database)
    add_task(db, 44, "Самому себе", "9,3", due)
    program = robot()
    alice = users["alice"]
    assert answer(alice, program, chat, REMINDER_BOUND)["body"] == \
        reminder_text(due, "Самому себе", 44)
    skipped = f"reminder for {ROBOT_JID.capitalize()} skipped: that is this robot's own address\n"
    assert skipped.encode() in program.seen["stdout"], report(program, chat)

    with ChatUser(ROBOT_JID, ROBOT_PASSWORD, chat.c2s_port, chat.ca_file) as twin:
        twin.send(ROBOT_JID, "echo from myself")
        # The server hands a message for the bare address to every session of the account at
        # once: when the twin has its copy, the robot's session has been given its own.
        copy = twin.next_stanza(15)
        assert copy is not None and copy["body"] == "echo from myself", report(program, chat)
        alice.send(ROBOT_JID, "echo after")
        assert answer(alice, program, chat, 15)["body"] == "after "
    assert alice.next_stanza(QUIET) is None  # a negative check: a bounded watch
    assert b"message=  echo from myself" not in program.seen["stdout"], report(program, chat)
    assert program.seen["stdout"].count(b"Worker = ") == 1, report(program, chat)
