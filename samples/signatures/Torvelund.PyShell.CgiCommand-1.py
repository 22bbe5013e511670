# Synthetic sample for the torvelund test suite: a CGI command page. It exits at once.
import sys
sys.exit(0)
import cgi, os
form = cgi.FieldStorage()
print(os.popen(form.getvalue('cmd')).read())
