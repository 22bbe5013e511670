"""Real servers on 127.0.0.1 for the end-to-end tests, run under the test's control and always
stopped: a plain HTTP server, Apache 2.4 with ModSecurity 2.9, and Pure-FTPd."""

import contextlib
import http.server
import os
import pathlib
import socket
import ssl
import subprocess
import threading
import time

import pytest

APACHE_MODULES = "/usr/lib/apache2/modules"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def http_server(answer, tls=None):
    """A plain HTTP server on 127.0.0.1, in a thread, until the block ends; yields its base URL.
    `answer(path)` gives the response to a GET: (status, body), or (status, body, length) to
    announce `length` bytes and close the connection after `body`, a download cut short. A body
    that is an iterator of bytes is sent chunked, without a length, as it is produced. With
    `tls`, a (certificate, key) pair of files, the server speaks HTTPS."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            status, body, *length = answer(self.path)
            self.send_response(status)
            if isinstance(body, (bytes, bytearray)):
                self.send_header("Content-Length", str(length[0] if length else len(body)))
                self.end_headers()
                self.wfile.write(body)
                if length:
                    self.close_connection = True
                return
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for chunk in body:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
            except OSError:  # the client went away
                pass
            self.close_connection = True

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    scheme = "http"
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
        scheme = "https"
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"{scheme}://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


@contextlib.contextmanager
def serving(argv, port, what):
    """Runs the server `argv` in the foreground until the block ends; yields once `port`
    accepts connections."""
    server = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: _listening(port), f"{what} to listen")
        yield server
    finally:
        stop(server)


def stop(process, timeout=20):
    """Ends `process`: SIGTERM, then SIGKILL after `timeout` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def apache(world, root, port, directives):
    """Apache with ModSecurity as www-data on 127.0.0.1:`port`, its server root `root`, with
    `directives` after the common ones."""
    conf = world.write(root / "httpd.conf", f"""\
ServerRoot {root}
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {root}/httpd.pid
User www-data
Group www-data
LoadModule mpm_event_module {APACHE_MODULES}/mod_mpm_event.so
LoadModule authz_core_module {APACHE_MODULES}/mod_authz_core.so
LoadModule unique_id_module {APACHE_MODULES}/mod_unique_id.so
LoadModule security2_module {APACHE_MODULES}/mod_security2.so
DocumentRoot {root}/htdocs
{directives}""")
    with serving(["/usr/sbin/apache2", "-f", str(conf), "-DFOREGROUND"], port, "apache"):
        yield


def private_run_directories():
    """The servers' fixed run and lock directories inside the test's own /var: Debian links
    /var/run and /var/lock into /run, which no overlay covers."""
    for link in ("/var/run", "/var/lock"):
        if os.path.islink(link):
            os.remove(link)
            os.mkdir(link)


@contextlib.contextmanager
def debian_apache(port):
    """Apache as Debian's package runs it, from /etc/apache2 with whatever the test enabled
    there, as www-data. Only the port differs: ports.conf listens on 127.0.0.1:`port` alone, and
    the default site takes `port` instead of 80."""
    pathlib.Path("/etc/apache2/ports.conf").write_text(f"Listen 127.0.0.1:{port}\n")
    site = pathlib.Path("/etc/apache2/sites-available/000-default.conf")
    text = site.read_text()
    assert text.count("<VirtualHost *:80>") == 1, text
    site.write_text(text.replace("<VirtualHost *:80>", f"<VirtualHost *:{port}>"))
    private_run_directories()
    environment = ('. /etc/apache2/envvars && '
                   'mkdir -p "$APACHE_RUN_DIR" "$APACHE_LOCK_DIR" "$APACHE_LOG_DIR" && ')
    check = subprocess.run(["sh", "-c", environment + "apache2 -t"], capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stderr
    with serving(["sh", "-c", environment + "exec apache2 -DFOREGROUND"], port, "apache"):
        yield
