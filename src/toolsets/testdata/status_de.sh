ok() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q 'install ok installed'; }
[ -f /var/lib/velk/tools/web ] && ok 'apache2' && ok 'libapache2-mod-php' && ok 'mariadb-server' && ok 'mariadb-client' && ok 'php-cli' && ok 'php-mysql' && ok 'php-curl' && ok 'php-gd' && ok 'php-mbstring' && ok 'php-xml' && ok 'php-zip' && ok 'php-intl' && ok 'php-imagick' && ok 'php-bcmath' && echo INSTALLED web
[ -f /var/lib/velk/tools/node ] && ok 'nodejs' && echo INSTALLED node
[ -f /var/lib/velk/tools/python ] && ok 'python3-dev' && ok 'build-essential' && ok 'pipx' && ok 'ipython3' && ok 'python3-numpy' && ok 'python3-pandas' && ok 'python3-matplotlib' && ok 'python3-requests' && ok 'python3-bs4' && ok 'python3-lxml' && ok 'python3-openpyxl' && ok 'python3-yaml' && echo INSTALLED python
[ -f /var/lib/velk/tools/docs ] && ok 'libreoffice-writer' && ok 'libreoffice-calc' && ok 'libreoffice-impress' && ok 'libreoffice-gtk3' && ok 'pandoc' && ok 'poppler-utils' && ok 'qpdf' && ok 'ghostscript' && ok 'tesseract-ocr' && ok 'tesseract-ocr-eng' && ok 'ocrmypdf' && ok 'libreoffice-l10n-de' && ok 'tesseract-ocr-deu' && echo INSTALLED docs
[ -f /var/lib/velk/tools/build ] && ok 'build-essential' && ok 'cmake' && ok 'pkg-config' && ok 'gdb' && ok 'git-lfs' && ok 'ripgrep' && ok 'fd-find' && ok 'tree' && ok 'htop' && ok 'sqlite3' && ok 'shellcheck' && echo INSTALLED build
[ -f /var/lib/velk/tools/java ] && ok 'openjdk-21-jdk-headless' && ok 'maven' && echo INSTALLED java
[ -f /var/lib/velk/tools/media ] && ok 'gimp' && ok 'inkscape' && ok 'ffmpeg' && echo INSTALLED media
[ -f /var/lib/velk/tools/windows ] && ok 'wine' && ok 'wine64' && echo INSTALLED windows
[ -f /var/lib/velk/tools/zorv-photo ] && ok 'zorv-photo' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-photo
[ -f /var/lib/velk/tools/zorv-raw ] && ok 'zorv-raw' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-raw
[ -f /var/lib/velk/tools/zorv-vector ] && ok 'zorv-vector' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-vector
[ -f /var/lib/velk/tools/zorv-figure ] && ok 'zorv-figure' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-figure
[ -f /var/lib/velk/tools/zorv-design ] && ok 'zorv-design' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-design
[ -f /var/lib/velk/tools/zorv-writer ] && ok 'zorv-writer' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-writer
[ -f /var/lib/velk/tools/zorv-slides ] && ok 'zorv-slides' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-slides
[ -f /var/lib/velk/tools/zorv-sheet ] && ok 'zorv-sheet' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-sheet
[ -f /var/lib/velk/tools/zorv-pdf ] && ok 'zorv-pdf' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-pdf
[ -f /var/lib/velk/tools/zorv-film ] && ok 'zorv-film' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-film
[ -f /var/lib/velk/tools/zorv-effects ] && ok 'zorv-effects' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-effects
[ -f /var/lib/velk/tools/zorv-audio ] && ok 'zorv-audio' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-audio
[ -f /var/lib/velk/tools/zorv-cad ] && ok 'zorv-cad' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorv-cad
[ -f /var/lib/velk/tools/zorvo-launcher ] && ok 'zorvo-launcher' && ok 'mesa-vulkan-drivers' && ok 'libegl-mesa0' && echo INSTALLED zorvo-launcher
[ -f /var/lib/velk/image-tools ] && sed 's/^/IMAGE /' /var/lib/velk/image-tools
true
