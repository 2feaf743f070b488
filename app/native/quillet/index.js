'use strict';
// Loads the plug-in: the one next to this file (a built or installed package), else the release
// build of the source tree.
const fs = require('fs');
const path = require('path');

const candidates = [
  path.join(__dirname, 'quillet.node'),
  path.join(__dirname, '..', '..', '..', 'build', 'app', 'native', 'quillet', 'quillet.node'),
];
const found = candidates.find((file) => fs.existsSync(file));
if (!found) {
  throw new Error(`quillet: the plug-in is not built (looked for ${candidates.join(', ')})`);
}
module.exports = require(found);
