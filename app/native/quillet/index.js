'use strict';
// Loads the plug-in: one built next to this file (the project's build folder or an installed
// package), one built from source when the package was installed, the prebuilt one for this
// platform, else the release build of the source tree.
const fs = require('fs');
const path = require('path');

const candidates = [
  path.join(__dirname, 'quillet.node'),
  path.join(__dirname, 'build', 'quillet.node'),
  path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'quillet.node'),
];
if (fs.existsSync(path.join(__dirname, '..', 'common', 'CMakeLists.txt'))) {
  candidates.push(path.join(__dirname, '..', '..', '..', 'build', 'app', 'native', 'quillet', 'quillet.node'));
}
const found = candidates.find((file) => fs.existsSync(file));
if (!found) {
  throw new Error(`quillet: the plug-in is not built (looked for ${candidates.join(', ')})`);
}
module.exports = require(found);
