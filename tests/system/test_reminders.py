"""With a real database and a real chat server, the robot sends a task's reminder at the task's
minute to the assigned user who has a chat address (and to nobody else), keeps answering
commands while the database is down, and sends reminders again once it is back."""

import datetime
import shutil
import time
from pathlib import Path

import pytest

from conftest import BIN, Program
from fixtures.chat_user import ChatUser
from fixtures.mariadb import MariaDB, quote
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from test_chat_prosody import ROBOT, ROBOT_PASSWORD, await_online, report, robot_env

SITE = "https://pm.example.org"
USERS = {"alice": ("alice@localhost", "alice-secret", 3), "bob": ("bob@localhost", "bob-secret", 5)}
REMINDER_BOUND = 75.0  # a minute boundary and a cycle; only catches a reminder that never comes
QUIET = 3.0


def schema_text():
    return (Path(__file__).resolve().parents[1] / "fixtures" / "schema.sql").read_text()


def minute_text(offset=0):
    """The robot runs in UTC here, so this is the minute text it examines."""
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=offset)
    return moment.strftime("%Y-%m-%d %H:%M")


def add_task(db, task_id, name, users, minute):
    """A task of project 7 due at `minute`; `name` as text or as raw bytes."""
    raw = name.encode() if isinstance(name, str) else name
    db.sql(f"INSERT INTO tasks (id, projects_id, name, assigned_to) VALUES "
           f"({task_id}, 7, X'{raw.hex()}', {quote(users)});"
           f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
           f"(10, {task_id}, {quote(minute)});", database=db.database)


def reminder_text(minute, name, task_id):
    return (f"Вспомни! {minute} время для важного!\nЗадача '{name}' ждет тебя, \nЛови ссыль:\n"
            f"{SITE}/index.php/tasksComments?tasks_id={task_id}&projects_id=7")


def settle_in_minute():
    """Waits out the end of a minute, so that what is due 'now' stays due for a while."""
    second = datetime.datetime.now(datetime.timezone.utc).second
    if second > 50:
        time.sleep(61 - second)


@pytest.fixture(scope="module")
def db():
    with MariaDB() as server:
        server.sql(schema_text(), database=server.database)
        alice_id = USERS["alice"][2]
        server.sql(f"INSERT INTO users (id, firstname, lastname, email) VALUES "
                   f"({alice_id}, 'Алиса', 'A', 'a@example.org'), "
                   f"({USERS['bob'][2]}, 'Bob', 'B', 'b@example.org');"
                   f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
                   f"(11, {alice_id}, 'alice@localhost');", database=server.database)
        server.sql(f"GRANT SELECT ON {server.database}.* TO '{server.user}'@'127.0.0.1';")
        yield server


@pytest.fixture(scope="module")
def chat(prosody):
    prosody.register("tallybird", ROBOT_PASSWORD)
    for jid, password, _ in USERS.values():
        prosody.register(jid.split("@")[0], password)
    return prosody


@pytest.fixture
def users(chat):
    clients = {}
    for name, (jid, password, _) in USERS.items():
        clients[name] = ChatUser(jid, password, chat.c2s_port, chat.ca_file)
        clients[name].connect()
    yield clients
    for client in clients.values():
        client.close()


def robot_directory(chat, db, tmp_path):
    """The program beside its settings file, and the environment that points it at `db`."""
    directory = tmp_path / "robot"
    directory.mkdir()
    shutil.copy(BIN, directory / "tallybird")
    (directory / "tallybird.ini").write_text(
        f"server = 127.0.0.1:{chat.c2s_port}\nusername = {ROBOT}\npassword = {ROBOT_PASSWORD}\n"
        "notls = true\n")
    (directory / "db-password").write_text(db.password + "\n")
    env = robot_env(chat)
    env.update(TZ="UTC", TALLYBIRD_DB_HOST=db.host, TALLYBIRD_DB_USER=db.user,
               TALLYBIRD_DB_PASSWORD_FILE=str(directory / "db-password"),
               TALLYBIRD_DB_NAME=db.database, TALLYBIRD_SITE_URL=SITE + "/")
    return directory, env


@pytest.fixture
def robot(chat, db, tmp_path):
    directory, env = robot_directory(chat, db, tmp_path)

    def start():
        program = Program([str(directory / "tallybird")], cwd=directory, env=env)
        await_online(program, chat)
        return program

    started = []
    yield lambda: started.append(start()) or started[-1]
    for program in started:
        program.stop()


def next_from_robot(user, program, chat, bound):
    msg = user.next_stanza(bound)
    if msg is None:
        pytest.fail(f"nothing from the robot within {bound}s\n" + report(program, chat))
    assert msg["from"].bare == ROBOT
    return msg["body"]


def test_reminder_reaches_the_user_with_an_address_and_survives_a_database_outage(
        robot, users, db, chat):
    settle_in_minute()
    due = minute_text()
    add_task(db, 42, "Отчёт", "3,5", due)
    program = robot()
    alice, bob = users["alice"], users["bob"]

    assert next_from_robot(alice, program, chat, REMINDER_BOUND) == reminder_text(due, "Отчёт", 42)
    assert bob.next_stanza(QUIET) is None, "bob has no chat address and gets nothing"
    assert alice.next_stanza(QUIET) is None, "one reminder per task and user"

    db.stop()
    alice.send(ROBOT, "echo still here")
    assert next_from_robot(alice, program, chat, 15) == "still here "
    db.start()

    settle_in_minute()
    later = minute_text(1)
    add_task(db, 43, "После сбоя", "3", later)
    assert next_from_robot(alice, program, chat, REMINDER_BOUND + 60) == \
        reminder_text(later, "После сбоя", 43)
    assert program.proc.poll() is None, report(program, chat)


def test_the_robot_never_talks_to_itself(robot, users, db, chat):
    """A reminder for the robot's own address is reported instead of sent, and messages from
    the robot's own account get no answer: either would make it answer itself for ever."""
    settle_in_minute()
    due = minute_text()
    # Only this test's task is due: earlier tests' reminders could fall in the same minute.
    db.sql("DELETE FROM extra_fields_list WHERE extra_fields_id = 10;"
           "INSERT INTO users (id, firstname, lastname, email) VALUES (9, 'Robot', 'R', 'r@x');"
           "INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
           f"(11, 9, '{ROBOT.capitalize()}');", database=db.database)
    add_task(db, 44, "Самому себе", "9,3", due)
    program = robot()
    alice = users["alice"]
    assert next_from_robot(alice, program, chat, REMINDER_BOUND) == \
        reminder_text(due, "Самому себе", 44)
    skipped = f"reminder for {ROBOT.capitalize()} skipped: that is this robot's own address\n"
    assert skipped.encode() in program.seen["stdout"], report(program, chat)

    with ChatUser(ROBOT, ROBOT_PASSWORD, chat.c2s_port, chat.ca_file) as twin:
        twin.send(ROBOT, "echo from myself")
        time.sleep(QUIET)  # the server hands it to every session of the account meanwhile
        alice.send(ROBOT, "echo after")
        assert next_from_robot(alice, program, chat, 15) == "after "
    assert alice.next_stanza(QUIET) is None
    assert b"message=  echo from myself" not in program.seen["stdout"], report(program, chat)
    assert program.seen["stdout"].count(b"Worker = ") == 1, report(program, chat)
