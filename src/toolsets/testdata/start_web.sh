( [ -x /usr/sbin/apache2 ] || exit 0
pgrep -x mariadbd >/dev/null || service mariadb start >/dev/null 2>&1
pgrep -x apache2 >/dev/null || apache2ctl start >/dev/null 2>&1
true ) >/dev/null 2>&1
