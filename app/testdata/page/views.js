// The host interface's tests: hands the number of every "view" event back as it arrives.
shell.listen('view', (view) => { shell.invoke('got', {seq: view.seq}); })
  .then(() => shell.invoke('loaded', {}));
